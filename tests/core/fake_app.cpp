/*
 * call parses the argument text without positions and passes it to call_payload. call_payload
 * blocks on a future until the answer callback, possibly on another thread, fulfils the promise.
 */
#include "tests/core/fake_app.h"

#include <future>
#include <memory>
#include <stdexcept>

#include "core/commands.h"

namespace testing_support {

std::string DispatchFixture::call_payload(const std::string& name, std::optional<json::Value> payload) {
  std::promise<std::string> answer;
  auto fut = answer.get_future();
  // A shared_ptr lets copies of the callback all fulfil the same promise.
  auto shared_answer = std::make_shared<std::promise<std::string>>(std::move(answer));
  core::Call c{name, std::move(payload), [shared_answer](core::Answer a) {
                 shared_answer->set_value(a ? "ok:" + *a : "error:" + a.error());
               }};
  // An unknown command returns at once, so nothing waits on the future.
  if (!dispatcher.invoke_handler(std::move(c))) return "not found";
  return fut.get();
}

std::string DispatchFixture::call(const std::string& name, const std::string& args) {
  auto v = json::parse(args, {.positions = false});
  if (!v) throw std::runtime_error("bad test args");
  return call_payload(name, std::move(*v));
}

}  // namespace testing_support
