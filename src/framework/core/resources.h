// The framework resources a page holds (images, menus, tray icons): numbered
// handles that belong to the web view whose page made them. A page reaches
// only its own: an id of another web view's resource is as unknown as one
// that never existed, and a page that goes away takes its resources along.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/try.h"

namespace fw::core {

enum class ResourceKind : std::uint8_t { Image, Menu, Tray };

std::string_view resource_kind_name(ResourceKind kind);

class ResourceTable {
 public:
  // Enough for any real page; a page that creates more in a loop is refused
  // before it exhausts the process.
  static constexpr std::size_t kMaxPerOwner = 1024;

  // A new id, never used before in this process. Fails with "too many
  // framework resources are open (1024)".
  std::expected<std::uint64_t, std::string> add(std::string_view owner, ResourceKind kind,
                                                std::shared_ptr<void> object);

  // "unknown resource id {rid}" or "resource {rid} is not a {kind}".
  std::expected<std::shared_ptr<void>, std::string> get(std::string_view owner, std::uint64_t rid,
                                                        ResourceKind kind) const;
  template <typename T>
  std::expected<std::shared_ptr<T>, std::string> get(std::string_view owner, std::uint64_t rid,
                                                     ResourceKind kind) const {
    return std::static_pointer_cast<T>(ORNIX_TRY(get(owner, rid, kind)));
  }

  // Removes the resource and hands it back, so the caller decides when it
  // ends; fails like `get` for an id the owner does not hold.
  std::expected<std::shared_ptr<void>, std::string> close(std::string_view owner, std::uint64_t rid);

  // Everything the owner holds, removed (its page has gone).
  std::vector<std::shared_ptr<void>> drop_owner(std::string_view owner);

  // The owner's resources of one kind, by id.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<void>>> of_kind(std::string_view owner, ResourceKind kind) const;

  std::size_t count(std::string_view owner) const;
  // Ends every resource, in the order they were made.
  void clear();

 private:
  struct Entry {
    std::string owner;
    ResourceKind kind;
    std::shared_ptr<void> object;
  };
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
};

}  // namespace fw::core
