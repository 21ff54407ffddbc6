/* Plain C beside liblumo: the number of pairs of n codes. */
long consumer_pairs(long n) { return n * (n - 1) / 2; }
