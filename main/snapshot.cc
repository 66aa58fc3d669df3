// Placeholder until this component lands.
#include "main/snapshot.h"
