/*
 * Checks event names, keeps the page listeners, and writes the script that delivers one event to
 * one page. check_event_name applies to names from pages and from the application. ListenerTable
 * keeps listeners keyed by id, each tagged with its owner label. add, remove and drop_owner change
 * the table. listeners() gives the ids a delivery should reach, which delivery_script takes as its
 * id list. json_text_at_least estimates a payload's size without writing it out.
 */
#include "framework/core/events.h"

#include <algorithm>

namespace fw::core {

std::expected<void, std::string> check_event_name(std::string_view name, EventSender sender) {
  if (name.empty() || name.size() > kMaxEventNameBytes)
    return std::unexpected("an event name has 1 to " + std::to_string(kMaxEventNameBytes) + " bytes");
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_' || c == '.';
    if (!ok) return std::unexpected("an event name has only letters, digits and the characters -/:_.");
  }
  // Only page senders are refused "://" names; the application may send any name that passed the
  // checks above.
  if (sender == EventSender::Page && name.find("://") != std::string_view::npos)
    return std::unexpected("the event " + std::string(name) + " is sent by the application only");
  return {};
}

std::expected<std::uint64_t, std::string> ListenerTable::add(std::string_view owner, std::string event) {
  // The limit is per owner, not for the whole table; the count is a full pass over every entry on
  // each add.
  auto held = std::ranges::count_if(entries_, [&](const auto& e) { return e.second.owner == owner; });
  if (static_cast<std::size_t>(held) >= kMaxPerOwner)
    return std::unexpected("too many event listeners (" + std::to_string(kMaxPerOwner) + ")");
  // next_ starts at 1 and only grows, so 0 is never an id and a removed id is never handed out
  // again.
  std::uint64_t id = next_++;
  entries_.emplace(id, Entry{.owner = std::string(owner), .event = std::move(event)});
  return id;
}

bool ListenerTable::remove(std::string_view owner, std::uint64_t id) {
  auto it = entries_.find(id);
  // An id held by another owner is treated as absent, so one web view cannot remove another's
  // listener.
  if (it == entries_.end() || it->second.owner != owner) return false;
  entries_.erase(it);
  return true;
}

void ListenerTable::drop_owner(std::string_view owner) {
  std::erase_if(entries_, [&](const auto& e) { return e.second.owner == owner; });
}

std::vector<ListenerTable::Target> ListenerTable::listeners(std::string_view event,
                                                            const std::string* only_owner) const {
  std::vector<Target> out;
  // entries_ is ordered by id, so targets come out in the order the listeners were added.
  for (const auto& [id, entry] : entries_) {
    if (entry.event != event) continue;
    if (only_owner != nullptr && entry.owner != *only_owner) continue;
    out.push_back({.owner = entry.owner, .id = id});
  }
  return out;
}

std::size_t json_text_at_least(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::array: {
      // Brackets plus one separator between items: [1,"ab"] gives 2 + 1 + 1 + 4 = 8, the length of
      // its text.
      std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const auto& item : value) size += json_text_at_least(item);
      return size;
    }
    case Json::value_t::object: {
      std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
      // Each member adds its key's two quotes and the colon: {"a":1} gives 2 + 0 + (1 + 3 + 1) =
      // 7.
      for (const auto& [key, item] : value.items()) size += key.size() + 3 + json_text_at_least(item);
      return size;
    }
    default:
      // null, booleans and numbers count 1, the shortest any of them can be written.
      return 1;
  }
}

std::string delivery_script(std::string_view event, const std::vector<std::uint64_t>& listeners, const Json& payload) {
  Json message = {{"event", std::string(event)}, {"ids", listeners}, {"payload", payload}};
  // The guard makes the statement do nothing in a page that has not defined the delivery function;
  // invalid UTF-8 is replaced instead of throwing.
  return "window.__ORNIX_CORE_DELIVER__&&window.__ORNIX_CORE_DELIVER__(" +
         message.dump(-1, ' ', true, Json::error_handler_t::replace) + ")";
}

}  // namespace fw::core
