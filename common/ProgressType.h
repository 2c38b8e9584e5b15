#pragma once
// Progress reports and cancel checks handed to long-running operations.
#include <functional>

// Kind of a progress report: the first argument of every progress delegate.
enum ProgressType : int {
    Progress_Hash = 1,
    Progress_Upload = 2,
    Progress_Download = 3,
};

// true asks a running operation to stop.
typedef std::function<bool()> CancelDelegate;
// (kind, total bytes, bytes done, speed in bytes per second)
typedef std::function<bool(ProgressType, double, double, double)> ProgressDelegate;
