# The one test of a build folder configured without tests: ctest there fails and says why, where
# it would otherwise pass on no test at all.
message(FATAL_ERROR "this build folder was configured with TAVRIN_BUILD_TESTS=OFF (as make demo "
                    "and the package builds are): it has no tests. Configure it with "
                    "-DTAVRIN_BUILD_TESTS=ON, or run make test.")
