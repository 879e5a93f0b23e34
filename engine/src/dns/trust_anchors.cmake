# Generates the C++ source that embeds the DNS-over-TLS trust anchors: one
# PEM certificate per name of the list, read from Debian's ca-certificates.
# Run as: cmake -DLIST=<list> -DCERT_DIR=<dir> -DOUTPUT=<file.cpp> -P trust_anchors.cmake
file(STRINGS ${LIST} lines)
set(count 0)
set(body "")
foreach(line ${lines})
  string(STRIP "${line}" name)
  if(name STREQUAL "" OR name MATCHES "^#")
    continue()
  endif()
  set(path "${CERT_DIR}/${name}.crt")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "trust anchor ${name}: ${path} is missing (is ca-certificates installed?)")
  endif()
  file(READ "${path}" pem)
  if(NOT pem MATCHES "^-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "trust anchor ${name}: ${path} is not one PEM certificate")
  endif()
  string(APPEND body "    {\"${name}\", R\"PEM(${pem})PEM\"},\n")
  math(EXPR count "${count} + 1")
endforeach()
if(NOT count EQUAL 119)
  message(FATAL_ERROR "trust anchor list holds ${count} names, not 119")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from trust_anchors.list by trust_anchors.cmake; do not edit.
#include \"dns/trust_anchors_data.h\"

namespace quarnel::dns::detail {

const std::array<EmbeddedAnchor, ${count}> kEmbeddedTrustAnchors = {{
${body}}};

}  // namespace quarnel::dns::detail
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
