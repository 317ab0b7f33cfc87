// The slow paths of a checked access: a failed safety test hands the host a
// fresh copy of the view's handle (unmasked) and lets its check decide.

#include "safety/array_view.h"

namespace gridmesh {

void CallReadCheck(const ArrayView* view) {
    SafetyHandle copy = view->safety;
    gHostFunctions.checkReadAccess(&copy);
}

void CallWriteCheck(const ArrayView* view) {
    SafetyHandle copy = view->safety;
    gHostFunctions.checkWriteAccess(&copy);
}

}  // namespace gridmesh
