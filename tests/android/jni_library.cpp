// The test library's own code: none. Everything it carries comes from the
// platform layer, linked whole.
