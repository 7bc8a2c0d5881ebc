"""scripts/bench's parts: the results table, the laboratory, and each set of figures."""
