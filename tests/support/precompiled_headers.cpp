// The program that carries the tests' precompiled GoogleTest headers
// (cmake/testing.cmake); GoogleTest's main is its only code, and it has no
// tests.
