// The evaluation scope is a template over its body; this unit keeps its header compiling alone.
#include "evaluation/evaluation_scope.hpp"
