/*
 * Keeps ResourceTable's entries in a map keyed by counter-issued ids, each entry tagged with its
 * owner and kind. Every lookup checks the owner first, so another owner's id reads as unknown.
 * Objects are held as shared_ptr<void>, and removal hands them back to the caller instead of
 * ending them inside the table.
 */
#include "framework/core/resources.h"

#include <algorithm>

namespace fw::core {

std::string_view resource_kind_name(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::Image:
      return "image";
    case ResourceKind::Menu:
      return "menu";
    case ResourceKind::Tray:
      return "tray icon";
  }
  // Reached only for a value outside the enumerators, since every case returns.
  return "resource";
}

std::size_t ResourceTable::count(std::string_view owner) const {
  // A linear scan over all entries; add runs it on each call, so adding costs time in proportion
  // to the whole table.
  return static_cast<std::size_t>(
      std::ranges::count_if(entries_, [&](const auto& entry) { return entry.second.owner == owner; }));
}

std::expected<std::uint64_t, std::string> ResourceTable::add(std::string_view owner, ResourceKind kind,
                                                             std::shared_ptr<void> object) {
  if (count(owner) >= kMaxPerOwner)
    return std::unexpected("too many framework resources are open (" + std::to_string(kMaxPerOwner) + ")");
  // next_ starts at 1 and only grows, so 0 is never an id and a closed id is never issued again.
  std::uint64_t rid = next_++;
  entries_.emplace(rid, Entry{.owner = std::string(owner), .kind = kind, .object = std::move(object)});
  return rid;
}

std::expected<std::shared_ptr<void>, std::string> ResourceTable::get(std::string_view owner, std::uint64_t rid,
                                                                     ResourceKind kind) const {
  auto it = entries_.find(rid);
  // An id held by another owner gets the same text as one never issued, so a page cannot learn
  // which ids exist.
  if (it == entries_.end() || it->second.owner != owner)
    return std::unexpected("unknown resource id " + std::to_string(rid));
  if (it->second.kind != kind)
    return std::unexpected("resource " + std::to_string(rid) + " is not a " + std::string(resource_kind_name(kind)));
  return it->second.object;
}

std::expected<std::shared_ptr<void>, std::string> ResourceTable::close(std::string_view owner, std::uint64_t rid) {
  auto it = entries_.find(rid);
  if (it == entries_.end() || it->second.owner != owner)
    return std::unexpected("unknown resource id " + std::to_string(rid));
  // The object is moved out before the erase, so its destructor cannot run while the map is
  // changing; the caller decides when it ends.
  auto object = std::move(it->second.object);
  entries_.erase(it);
  return object;
}

std::vector<std::shared_ptr<void>> ResourceTable::drop_owner(std::string_view owner) {
  std::vector<std::shared_ptr<void>> dropped;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.owner == owner) {
      dropped.push_back(std::move(it->second.object));
      // erase returns the following iterator, which keeps the loop valid while entries are
      // removed.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

std::vector<std::pair<std::uint64_t, std::shared_ptr<void>>> ResourceTable::of_kind(std::string_view owner,
                                                                                    ResourceKind kind) const {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<void>>> out;
  for (const auto& [rid, entry] : entries_) {
    if (entry.owner == owner && entry.kind == kind) out.emplace_back(rid, entry.object);
  }
  return out;
}

void ResourceTable::clear() {
  while (!entries_.empty()) {
    auto object = std::move(entries_.begin()->second.object);
    entries_.erase(entries_.begin());
    // Ids ascend in the map, so the oldest entry goes first. Each object is released only after
    // its entry is erased, so a destructor that reaches the table finds that entry already gone.
    object.reset();
  }
}

}  // namespace fw::core
