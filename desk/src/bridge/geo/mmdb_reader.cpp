#include "bridge/geo/mmdb_reader.h"

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/file_read.h"

namespace quarnel::bridge {

struct MmdbReader::Handle {
  MMDB_s db{};
  ~Handle() { MMDB_close(&db); }
};

namespace {

// Key paths are short ("country", "names", "en"); the library wants them as
// NUL-terminated texts, which are built here on the stack.
constexpr std::size_t kMaxPathKeys = 8;
constexpr std::size_t kMaxPathBytes = 256;

// The value at `path` below `entry`, or nothing when the path is absent, too
// long, or the data section is corrupt along the way.
std::optional<MMDB_entry_data_s> value_at(const MMDB_s& db, MmdbReader::Entry entry,
                                          std::initializer_list<std::string_view> path) noexcept {
  if (path.size() > kMaxPathKeys) return std::nullopt;
  std::array<char, kMaxPathBytes> text{};
  std::array<const char*, kMaxPathKeys + 1> keys{};
  std::size_t used = 0, k = 0;
  for (const auto key : path) {
    if (key.size() + 1 > text.size() - used || key.find('\0') != std::string_view::npos) return std::nullopt;
    std::memcpy(text.data() + used, key.data(), key.size());
    keys[k++] = text.data() + used;
    used += key.size() + 1;  // the array starts zeroed, so the terminator is there
  }
  keys[k] = nullptr;
  MMDB_entry_s start{&db, entry.offset};
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&start, &data, keys.data()) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  return data;
}

// A private, sealed copy of the open file: memory that only this process
// holds, which nobody can shrink, grow or write once sealed. The library
// maps the copy, so a database replaced or truncated on disk while loaded
// changes nothing for the lookups (a truncated mapping of the file itself
// would fault on the next lookup that reached past the new end).
common::Result<common::UniqueFd> private_copy(int source, std::uint64_t size) {
  common::UniqueFd copy(::memfd_create("quarnel-mmdb", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy.get() < 0) return common::fail_errno("memfd_create", errno);
  // The copy's own offset advances with each write; the source's is `at`.
  off_t at = 0;
  while (static_cast<std::uint64_t>(at) < size) {
    const ssize_t n = ::sendfile(copy.get(), source, &at, size - static_cast<std::uint64_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail_errno("copy the database", errno);
    if (n == 0) return common::fail("the file shrank while it was read");
  }
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return common::fail_errno("seal the database copy", errno);
  return copy;
}

// The metadata checks that older libmaxminddb versions lack.
//
// libmaxminddb before 1.12.2 leaks the list it decodes of the metadata's
// "languages" array or "description" map when that list cannot be decoded or
// holds anything but texts: MMDB_open fails and frees the handle, but not the
// list (4.5 KiB a file), which is out of the caller's reach. So the two values
// are decoded and checked here first, from the same metadata the library reads
// (the bytes after the last marker in the file's final 128 KiB), and the list
// is freed whatever the outcome; a file the library would refuse on them is
// refused here, with the library's own status, before it is opened.
constexpr std::string_view kMetadataMarker{"\xAB\xCD\xEFMaxMind.com", 14};
constexpr std::uint64_t kMetadataSearchBytes = 128 * 1024;

// The status MMDB_open gives for the list below `value`: the array of
// language texts, or the map of texts by language.
int check_text_list(const MMDB_s& metadata, const MMDB_entry_data_s& value) {
  MMDB_entry_s start{&metadata, value.offset};
  MMDB_entry_data_list_s* list = nullptr;
  int status = MMDB_get_entry_data_list(&start, &list);
  if (status == MMDB_SUCCESS) {
    // The list runs depth first: the container, then its members (a map's
    // as key, value, key, value).
    const std::uint32_t texts = list->entry_data.data_size * (value.type == MMDB_DATA_TYPE_MAP ? 2 : 1);
    const MMDB_entry_data_list_s* member = list;
    for (std::uint32_t i = 0; i < texts && status == MMDB_SUCCESS; ++i) {
      member = member->next;
      if (member == nullptr || member->entry_data.type != MMDB_DATA_TYPE_UTF8_STRING)
        status = MMDB_INVALID_METADATA_ERROR;
    }
  }
  if (list != nullptr) MMDB_free_entry_data_list(list);
  return status;
}

int check_metadata(int fd, std::uint64_t size) {
  const std::uint64_t tail = std::min(size, kMetadataSearchBytes);
  std::string bytes(tail, '\0');
  for (std::uint64_t got = 0; got < tail;) {
    const ssize_t n = ::pread(fd, bytes.data() + got, tail - got, static_cast<off_t>(size - tail + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return MMDB_IO_ERROR;
    got += static_cast<std::uint64_t>(n);
  }
  const auto marker = std::string_view(bytes).rfind(kMetadataMarker);
  // Without a marker or with nothing after it, the library refuses the file
  // before it decodes any list.
  if (marker == std::string_view::npos || marker + kMetadataMarker.size() == bytes.size()) return MMDB_SUCCESS;
  MMDB_s metadata{};
  metadata.data_section = reinterpret_cast<const std::uint8_t*>(bytes.data()) + marker + kMetadataMarker.size();
  metadata.data_section_size = static_cast<std::uint32_t>(bytes.size() - marker - kMetadataMarker.size());
  // libmaxminddb before 1.9.1 sizes the search tree in 32 bits: a node count
  // near 2^32 wraps, and the open itself (looking for the IPv4 part of the
  // tree) or the lookups after it read gigabytes past the mapping. The tree
  // and its 16-byte separator must fit in the file, as later versions check.
  {
    MMDB_entry_s start{&metadata, 0};
    MMDB_entry_data_s nodes{}, bits{};
    const char* const nodes_path[] = {"node_count", nullptr};
    const char* const bits_path[] = {"record_size", nullptr};
    if (MMDB_aget_value(&start, &nodes, nodes_path) == MMDB_SUCCESS && nodes.has_data &&
        nodes.type == MMDB_DATA_TYPE_UINT32 && MMDB_aget_value(&start, &bits, bits_path) == MMDB_SUCCESS &&
        bits.has_data && bits.type == MMDB_DATA_TYPE_UINT16 &&
        std::uint64_t{nodes.uint32} * (bits.uint16 * 2u / 8u) + 16 > size)
      return MMDB_INVALID_METADATA_ERROR;
  }
  constexpr std::pair<const char*, int> kListValues[] = {{"languages", MMDB_DATA_TYPE_ARRAY},
                                                         {"description", MMDB_DATA_TYPE_MAP}};
  for (const auto& [key, type] : kListValues) {
    MMDB_entry_s start{&metadata, 0};
    MMDB_entry_data_s value{};
    const char* const path[] = {key, nullptr};
    // An absent value or one of another kind is refused by the library
    // before it builds a list.
    if (MMDB_aget_value(&start, &value, path) != MMDB_SUCCESS || !value.has_data || value.type != type) continue;
    if (const int status = check_text_list(metadata, value); status != MMDB_SUCCESS) return status;
  }
  return MMDB_SUCCESS;
}

}  // namespace

common::Result<std::shared_ptr<const MmdbReader>> MmdbReader::open(const std::filesystem::path& path,
                                                                    std::uint64_t max_bytes) {
  auto fd = common::open_regular_file(path, max_bytes);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return open_descriptor(*fd, max_bytes);
}

common::Result<std::shared_ptr<const MmdbReader>> MmdbReader::open_descriptor(const common::UniqueFd& fd,
                                                                               std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::fail_errno("stat", errno);
  if (!S_ISREG(st.st_mode)) return common::fail("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return common::fail("file is larger than the " + std::to_string(max_bytes) + "-byte limit");
  auto copy = private_copy(fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (!copy) return std::unexpected(std::move(copy.error()));

  // The library opens by name; naming the copy's descriptor makes it map
  // that copy.
  std::shared_ptr<MmdbReader> reader(new MmdbReader());
  reader->handle_ = std::make_unique<Handle>();
  const std::string name = "/proc/self/fd/" + std::to_string(copy->get());
  if (const int status = check_metadata(copy->get(), static_cast<std::uint64_t>(st.st_size));
      status != MMDB_SUCCESS)
    return common::fail(MMDB_strerror(status));
  if (const int status = MMDB_open(name.c_str(), MMDB_MODE_MMAP, &reader->handle_->db); status != MMDB_SUCCESS) {
    // A failed MMDB_open frees what it allocated itself (but see
    // check_metadata); the handle must not be closed a second time.
    reader->handle_->db = MMDB_s{};
    return common::fail(MMDB_strerror(status));
  }
  const auto& meta = reader->handle_->db.metadata;
  reader->ip_version_ = meta.ip_version;
  if (meta.database_type != nullptr) reader->database_type_ = meta.database_type;
  return std::shared_ptr<const MmdbReader>(std::move(reader));
}

MmdbReader::~MmdbReader() = default;

std::optional<MmdbReader::Entry> MmdbReader::lookup(const config::IpAddress& address) const noexcept {
  sockaddr_storage storage{};
  if (address.is_v4()) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, address.bytes.data(), 4);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, address.bytes.data(), 16);
  }
  int error = MMDB_SUCCESS;
  const auto result = MMDB_lookup_sockaddr(&handle_->db, reinterpret_cast<const sockaddr*>(&storage), &error);
  if (error != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
  return Entry{result.entry.offset};
}

std::optional<std::string_view> MmdbReader::text(Entry entry, std::initializer_list<std::string_view> path) const noexcept {
  const auto data = value_at(handle_->db, entry, path);
  if (!data || data->type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  return std::string_view(data->utf8_string, data->data_size);
}

std::optional<std::uint64_t> MmdbReader::integer(Entry entry, std::initializer_list<std::string_view> path) const noexcept {
  const auto data = value_at(handle_->db, entry, path);
  if (!data) return std::nullopt;
  switch (data->type) {
    case MMDB_DATA_TYPE_UINT16: return data->uint16;
    case MMDB_DATA_TYPE_UINT32: return data->uint32;
    case MMDB_DATA_TYPE_UINT64: return data->uint64;
    case MMDB_DATA_TYPE_INT32:
      if (data->int32 < 0) return std::nullopt;
      return static_cast<std::uint64_t>(data->int32);
    case MMDB_DATA_TYPE_UINT128:
#if MMDB_UINT128_IS_BYTE_ARRAY
    {
      for (int i = 0; i < 8; ++i)
        if (data->uint128[i] != 0) return std::nullopt;
      std::uint64_t v = 0;
      for (int i = 8; i < 16; ++i) v = (v << 8) | data->uint128[i];
      return v;
    }
#else
      if (data->uint128 >> 64) return std::nullopt;  // only values that fit 64 bits
      return static_cast<std::uint64_t>(data->uint128);
#endif
    default: return std::nullopt;
  }
}

std::optional<double> MmdbReader::real(Entry entry, std::initializer_list<std::string_view> path) const noexcept {
  const auto data = value_at(handle_->db, entry, path);
  if (!data) return std::nullopt;
  if (data->type == MMDB_DATA_TYPE_DOUBLE) return data->double_value;
  if (data->type == MMDB_DATA_TYPE_FLOAT) return static_cast<double>(data->float_value);
  return std::nullopt;
}

}  // namespace quarnel::bridge
