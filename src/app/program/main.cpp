/*
 * Hands the process arguments to RoridudApp::main and returns its exit code.
 */
#include "app/RoridudApp.hpp"

int main(int argc, char** argv) { return roridud::RoridudApp::main(argc, argv); }
