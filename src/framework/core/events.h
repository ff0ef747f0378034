// Events between pages and the native side: which names are valid, which
// only the application may send, and who listens to what.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"

namespace fw::core {

inline constexpr std::size_t kMaxEventNameBytes = 256;
// A payload is evaluated as script text in every listening page.
inline constexpr std::size_t kMaxEventPayloadBytes = 1024 * 1024;

// The fewest bytes `value` takes as JSON text (escapes only add to it): a
// walk over its values, far cheaper than writing out a payload of tens of
// megabytes to learn that it is too large.
std::size_t json_text_at_least(const Json& value);

enum class EventSender : std::uint8_t { Page, Application };

// Letters, digits and "-/:_." only, 1 to 256 bytes. Names with "://" (such as
// "deep-link://new-url" or "menu://activated") are the application's own: a
// page may listen to them but not send them, so it cannot make up a deep
// link or a menu click for the native side. Fails with the reason.
std::expected<void, std::string> check_event_name(std::string_view name, EventSender sender);

// The page listeners: per web view label, listener ids with their event.
class ListenerTable {
 public:
  static constexpr std::size_t kMaxPerOwner = 4096;

  // A new id, never used before. Fails with "too many event listeners (4096)".
  std::expected<std::uint64_t, std::string> add(std::string_view owner, std::string event);
  // Whether the owner had that listener; another web view's id is not its own.
  bool remove(std::string_view owner, std::uint64_t id);
  void drop_owner(std::string_view owner);

  struct Target {
    std::string owner;
    std::uint64_t id;
  };
  // Listeners of the event, all owners or the one named.
  std::vector<Target> listeners(std::string_view event, const std::string* only_owner) const;

 private:
  struct Entry {
    std::string owner;
    std::string event;
  };
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
};

// The statement that hands one event to a page's listeners: one statement
// per page and event however many listeners it has, so that a large payload
// is written once. The JSON is written with every non-ASCII character
// escaped, so the text is a plain ASCII script whatever the payload holds.
std::string delivery_script(std::string_view event, const std::vector<std::uint64_t>& listeners, const Json& payload);

}  // namespace fw::core
