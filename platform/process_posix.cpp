// placeholder until the POSIX twin lands
