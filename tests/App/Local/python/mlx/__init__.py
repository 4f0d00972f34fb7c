# Stand-in for the MLX package in the local worker's tests.
