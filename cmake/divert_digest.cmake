# Writes the C++ source that records the SHA-256 of the divert library built
# beside quarnel-desk: the program accepts exactly the build it ships with.
file(SHA256 "${LIBRARY}" digest)
file(WRITE "${OUTPUT}.new" "// Generated at build time from the divert library shipped beside the program.\n"
  "#include \"shell/shipped_divert.h\"\n\n"
  "namespace quarnel::shell {\n"
  "const char kShippedDivertSha256[] = \"${digest}\";\n"
  "}  // namespace quarnel::shell\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
