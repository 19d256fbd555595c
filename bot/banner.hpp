// The three-line version banner written ahead of the usage text and ahead of
// the start-up errors that concern the machine or the command line.
#pragma once

#include <string>

void print_header();

// The build version text, from one place so that the banner and the build
// switch always agree.
std::string build_version();
