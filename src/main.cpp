#include "app/run.hpp"

int main() { return kurlo::app::run(); }
