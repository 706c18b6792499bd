// Precompiled for the test programs and their support library.
#pragma once
#include "standard.h"

#include <gtest/gtest.h>
