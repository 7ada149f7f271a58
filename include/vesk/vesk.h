// All that an embedder or an extension needs.
#pragma once

#include "vesk/base.h"
