"""Stage 2, design: fold changes of counts, the screen coded as the engine takes it, genes seen only together."""
