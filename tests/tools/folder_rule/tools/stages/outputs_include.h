// A stage that reaches into outputs/: the folder rule's check must refuse it.
#pragma once

#include "tools/gridmesh.h"
#include "tools/outputs/normal_map.h"
#include "tools/stages/simplify.h"
