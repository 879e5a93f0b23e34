// The bytes of the simulated Event Tracing for Windows: where sessions live,
// the session record on disk and the datagrams that carry events.
//
// Linux has no ETW, so a session is a small record file
// "<etw dir>/<session name>.session" (it exists from the start of the
// session until something stops it by name, whatever happens to the
// process that started it, as a machine-wide ETW session does), and its
// real-time consumer is a Unix datagram socket "<etw dir>/<session name>.sock"
// that providers send events to. The ETW directory is $QUARNEL_ETW_DIR, else
// "<pipe dir>/etw"; it is created owner-only, so only the same user (or root)
// can start, stop, feed or read a session.
//
// Everything read back (records, datagrams) is outside input: each decoder
// checks every length against the bytes it was given and refuses anything
// above the caps below, so a damaged or hostile file or datagram yields
// nothing rather than a read out of bounds.
#pragma once

#include <sys/un.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::os::etw {

struct Guid {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};

  bool operator==(const Guid&) const = default;
};

// What an event says about itself (the event descriptor of ETW).
struct EventDescriptor {
  std::uint16_t Id = 0;
  std::uint8_t Version = 0;
  std::uint8_t Channel = 0;
  std::uint8_t Level = 0;
  std::uint8_t Opcode = 0;
  std::uint16_t Task = 0;
  std::uint64_t Keyword = 0;
};

// Caps of the simulation. A datagram above kMaxDatagram is never sent and,
// if one arrives, is dropped unread.
inline constexpr std::size_t kMaxDatagram = 65'535;
inline constexpr std::size_t kMaxProperties = 64;
inline constexpr std::size_t kMaxPropertyNameUnits = 256;
inline constexpr std::size_t kMaxProvidersPerSession = 16;
inline constexpr std::size_t kMaxSessionNameUnits = 64;
inline constexpr std::size_t kMaxRecordBytes = 4'096;

// The ETW directory: $QUARNEL_ETW_DIR, else <pipe dir>/etw. Read on every call.
std::filesystem::path etw_dir();

// The file-name form of a session name: its UTF-8 text when it is 1 to 64
// units of ASCII letters, digits, '-', '_' and '.', not starting with '.';
// nothing otherwise (such a name cannot become a file name safely).
std::optional<std::string> session_file_stem(std::u16string_view name);
std::filesystem::path session_record_path(const std::string& stem);
std::filesystem::path session_socket_path(const std::string& stem);

// One provider enabled on a session.
struct EnabledProvider {
  Guid provider;
  std::uint8_t level = 0;  // 0 takes every level
  std::uint64_t match_any = 0;
  std::uint64_t match_all = 0;
};

// Whether an event of this descriptor reaches a session that enabled the
// provider with these settings (level and keyword filters of ETW).
bool provider_accepts(const EnabledProvider& enabled, const EventDescriptor& descriptor);

// The session record file.
struct SessionRecord {
  std::uint64_t instance = 0;  // random, non-zero: identifies this run of the session
  Guid session_guid;
  std::uint32_t client_context = 0;
  std::uint32_t wnode_flags = 0;
  std::uint32_t log_file_mode = 0;
  std::vector<EnabledProvider> providers;
};

std::vector<std::uint8_t> encode_session_record(const SessionRecord& record);
std::optional<SessionRecord> decode_session_record(std::span<const std::uint8_t> bytes);

// Reads and decodes a record file (a regular file of at most kMaxRecordBytes,
// symbolic links refused, never blocking on the open).
std::optional<SessionRecord> read_session_record(const std::filesystem::path& path);

// Calls fn(stem, record) for each readable session record of the ETW
// directory until fn returns false; looks at no more than 1,024 entries.
void for_each_session(const std::function<bool(const std::string&, const SessionRecord&)>& fn);

// The socket address of a path; false when the path does not fit.
bool make_socket_address(const std::filesystem::path& path, sockaddr_un& out);

// Sends one datagram to a session socket without waiting; false when it was
// not queued (no consumer bound, buffer full, path too long).
bool send_datagram(const std::filesystem::path& socket_path, std::span<const std::uint8_t> bytes);

// Property value types as the simulated TDH knows them.
enum class PropertyType : std::uint8_t {
  Utf16String = 1,  // zero-terminated UTF-16; the value holds the terminator
  UInt32 = 2,
  UInt64 = 3,
  Binary = 4,
  UInt16 = 5,
};

struct EventProperty {
  std::u16string name;
  PropertyType type = PropertyType::Binary;
  std::vector<std::uint8_t> value;
};

// A property holding `text` with its terminating zero unit.
EventProperty utf16_property(std::u16string_view name, std::u16string_view text);
EventProperty uint32_property(std::u16string_view name, std::uint32_t value);
EventProperty uint64_property(std::u16string_view name, std::uint64_t value);
// A 16-bit value stored as the machine stores it (a port "in network byte
// order" is passed here already swapped, as a provider writes it).
EventProperty uint16_property(std::u16string_view name, std::uint16_t value);
EventProperty binary_property(std::u16string_view name, std::span<const std::uint8_t> bytes);

struct EventMessage {
  Guid provider;
  EventDescriptor descriptor;
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  std::int64_t timestamp = 0;  // 100 ns units since 1601, as ETW stamps events
  std::vector<EventProperty> properties;
};

// Datagram kinds: an event, or a wake-up telling the consumer to look at
// its session record again (the session may have been stopped).
enum class DatagramKind : std::uint8_t { Event = 1, SessionChanged = 2 };

// Nothing when the event would not fit in kMaxDatagram or has too many or
// too long properties.
std::optional<std::vector<std::uint8_t>> encode_event(const EventMessage& event);
std::vector<std::uint8_t> encode_session_changed(std::uint64_t instance);

// A datagram split into its fixed header and the property area, which the
// simulated TDH reads later. The property area is checked whole here.
struct DecodedDatagram {
  DatagramKind kind = DatagramKind::Event;
  std::uint64_t instance = 0;            // SessionChanged only
  EventMessage header;                   // Event only; `properties` left empty
  std::span<const std::uint8_t> user_data;  // Event only: the property area
};
std::optional<DecodedDatagram> decode_datagram(std::span<const std::uint8_t> bytes);

// One property looked up by name in a property area; its value span points
// into `user_data`. For a UTF-16 string the value ends at (and includes) its
// first zero unit, so a reader always finds a terminator within the span.
struct FoundProperty {
  PropertyType type;
  std::span<const std::uint8_t> value;
};
enum class PropertyLookup { Found, Missing, Malformed };
PropertyLookup find_property(std::span<const std::uint8_t> user_data, std::u16string_view name,
                             FoundProperty& out);

}  // namespace quarnel::os::etw
