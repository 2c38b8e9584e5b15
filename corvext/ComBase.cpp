/*
 * The function-local static is built on first use, by one thread.
 */
#include "corvext/ComBase.h"

namespace corvext {

platform::com::ModuleLock& ModuleLockCount() {
    static platform::com::ModuleLock lock;
    return lock;
}

}  // namespace corvext
