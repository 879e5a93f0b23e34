// A digest context owned by a unique_ptr, for the readers that hash what they
// read (TLS fingerprints, QUIC Initial keys).
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace quarnel::protocol {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace quarnel::protocol
