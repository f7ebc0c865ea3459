#pragma once
// Managed state: values the application hands the framework once, found again by their type.
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace velnor::framework {

class StateManager {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        states_[std::type_index(typeid(T))] = std::move(value);
    }
    // The managed value of type T, or nullptr when none was registered.
    template <class T>
    T* get() const {
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace velnor::framework
