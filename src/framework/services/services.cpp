#include "framework/services/services.hpp"

namespace velnor::framework::services {

// The services answer no operation yet; the host tells the page so.
Service opener() { return Service{"opener", {}}; }
Service dialog() { return Service{"dialog", {}}; }
Service fs() { return Service{"fs", {}}; }
Service window_state() { return Service{"window-state", {}}; }
Service updater() { return Service{"updater", {}}; }
Service process() { return Service{"process", {}}; }

}  // namespace velnor::framework::services
