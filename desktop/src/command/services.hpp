// The services a command handler may name as leading parameters, found by their type. The
// application's root provides each once, in the order it builds them; a handler's test provides
// only the ones its handler takes. Filled before any call and then only read, so any thread.
#pragma once

#include <span>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace tolvarine_desktop::command {

class Services {
 public:
  // `service` outlives every call that may use it. A type provided twice keeps its first.
  template <class T>
  void provide(T& service) {
    using Bare = std::remove_cvref_t<T>;
    if (find<Bare>() != nullptr) return;
    entries_.push_back(
        Entry{std::type_index(typeid(Bare)), const_cast<Bare*>(&service)});  // NOLINT
  }

  template <class T>
  T* find() const {
    const std::type_index key(typeid(std::remove_cvref_t<T>));
    for (const Entry& e : entries_) {
      if (e.type == key) return static_cast<T*>(e.at);
    }
    return nullptr;
  }

  bool has(const std::type_info& type) const {
    const std::type_index key(type);
    for (const Entry& e : entries_) {
      if (e.type == key) return true;
    }
    return false;
  }

  // The provided types in the order they were provided.
  std::vector<std::type_index> order() const {
    std::vector<std::type_index> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.type);
    return out;
  }

 private:
  struct Entry {
    std::type_index type;
    void* at;
  };
  std::vector<Entry> entries_;
};

// A type's name as the compiler spells it, for messages about a service nobody provided.
std::string type_name(const std::type_info& type);

}  // namespace tolvarine_desktop::command
