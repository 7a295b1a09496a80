// The tests' stand-in for the message boxes: a hook handed each box's title and text.
#include "platform_services.h"
#include "runtime_testing.h"

#include <utility>

namespace {

class HookedBoxes : public MessagePresenter {
  public:
    int Present(const char *title, const char *text) override {
        // A copy: the hook may replace itself while it runs.
        auto call = hook;
        call(title, text);
        return 0;
    }

    std::function<void(const std::string &title, const std::string &text)> hook;
};

HookedBoxes hookedBoxes;

} // namespace

void SetPopupHook(std::function<void(const std::string &title, const std::string &text)> hook) {
    hookedBoxes.hook = std::move(hook);
    UseMessagePresenter(hookedBoxes.hook ? &hookedBoxes : nullptr);
}
