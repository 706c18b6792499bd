// Precompiled for the targets whose sources build or read the REST API's JSON values.
#pragma once
#include <cpprest/json.h>
