/* A plug-in source built without -DOZRA_MODULE: the headers refuse it (see CMakeLists.txt). */
#include "ozra/ozra.h"
