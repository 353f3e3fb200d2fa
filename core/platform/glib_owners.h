// Move-only owners for GLib's reference-counted objects and errors. Only for
// .cpp files that use GLib anyway.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

namespace folvane::platform {

struct GObjectRelease {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

// Owns one reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectRelease>;

// Owns a GError filled in through out().
class GErrorOwner {
 public:
  GError** out() noexcept { return &error_; }
  explicit operator bool() const noexcept { return error_ != nullptr; }
  std::string message() const { return error_ != nullptr ? error_->message : ""; }
  ~GErrorOwner() {
    if (error_ != nullptr) g_error_free(error_);
  }
  GErrorOwner() = default;
  GErrorOwner(const GErrorOwner&) = delete;
  GErrorOwner& operator=(const GErrorOwner&) = delete;

 private:
  GError* error_ = nullptr;
};

struct GFreeRelease {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};

// Owns text allocated by GLib.
using GCharPtr = std::unique_ptr<gchar, GFreeRelease>;

}  // namespace folvane::platform
