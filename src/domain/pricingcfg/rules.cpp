// Filled in by the kinds that follow.
