#pragma once
// What the core's commands use of the desktop shell. The WebKitGTK shell implements it for the
// window "main"; the headless command driver implements it by printing.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace core {

// A typed channel the page passed as an argument value. Messages arrive at the page in the order
// they are sent; destroying the last reference closes the channel. Any thread.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual void send(std::string message_json) = 0;
};
using Channel = std::shared_ptr<ChannelSink>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends one named event with a JSON payload to every page. Any thread; failures are ignored.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Operations on the window "main". Any thread; they do nothing when there is no window.
  virtual void hide_main_window() = 0;
  // Shows, unminimises and focuses the window "main", in that order.
  virtual void show_main_window() = 0;
  // Opens an address (a folder as its file:// address) with the system's default handler, naming
  // no program.
  virtual base::Result<void> open_uri(const std::string& uri) = 0;
  // The channel an argument value stands for, or nullopt when the value is none.
  virtual std::optional<Channel> channel_from_arg(const json::Value& v) = 0;
};

}  // namespace core
