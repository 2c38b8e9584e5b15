#pragma once
// The dialogs' remote calls run off the UI thread; what they bring back is applied on the UI
// thread, and only while the dialog still lives.
#include <functional>
#include <memory>

namespace dialog_tasks {

// Runs `work` on some other thread. Tests may install their own; null restores the dialogs'
// pool.
using Runner = std::function<void(std::function<void()> work)>;
void SetRunner(Runner runner);

// `work` runs off the UI thread and returns what to do on the UI thread; that runs only when
// `alive` has not expired by then.
void Run(const wchar_t* desc, std::weak_ptr<bool> alive, std::function<std::function<void()>()> work);

}  // namespace dialog_tasks
