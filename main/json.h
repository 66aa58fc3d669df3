#pragma once
// Placeholder until this component lands.
