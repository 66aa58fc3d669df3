// Placeholder until this component lands.
#include "main/router.h"
