// Placeholder until this component lands.
#include "main/status.h"
