// Keeps the testing library non-empty before it has sources of its own.
