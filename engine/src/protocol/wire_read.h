// The byte-order readers of common/byte_order.h under the protocol
// namespace. Callers check bounds first; the helpers only spell the byte
// order once.
#pragma once

#include "common/byte_order.h"

namespace quarnel::protocol {

using Span = common::ByteView;
using common::be16;
using common::be24;
using common::be32;
using common::fits;
using common::le16;
using common::le32;

}  // namespace quarnel::protocol
