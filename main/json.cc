// Placeholder until this component lands.
#include "main/json.h"
