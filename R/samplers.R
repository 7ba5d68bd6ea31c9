# The exact samplers behind laplace_mechanism() and gaussian_mechanism(),
# and the secure Poisson sample of dp_sgd(), with the byte source they read.
# Every draw is made from random bytes by arithmetic on whole numbers below
# 2^53, exact in double precision; no floating-point number enters the
# random path.  Draws are made for whole vectors at once, and where only a
# share of the tries is kept, enough tries are made for most calls to end in
# one round.
#
# The bits, in the order they are read (the traces in the tests follow them):
# * a uniform integer takes 8 bytes, the top 53 bits of their big-endian
#   reading;
# * a Bernoulli(num / den) trial compares random digits, most significant
#   first, with those of num / den, one byte a digit (its top `digit_bits()`
#   bits), until they differ: a byte decides a trial but for a chance of
#   2^-5 at most;
# * the first failure of Bernoulli(1 / k) trials, k = 2, 3, ..., takes a
#   byte but for a chance of 5 in 256 (first_failure());
# * a sign is the top bit of a byte;
# * a count of zero bits (secure_sample_rows()) takes the bits of bytes,
#   most significant first.

# The tries to make for `need` draws when a share `kept` of tries is kept:
# about a standard deviation more than the mean, so that most calls end in
# one or two rounds and few tries are made in vain.
tries_for <- function(need, kept) ceiling((need + sqrt(need) - 1) / kept)

# n draws of the discrete Gaussian of variance a / b (integers), by
# rejection from discrete Laplace proposals Y of scale a / (b c), kept with
# probability exp(-(|Y| - c)^2 b / (2 a)) (Canonne, Kamath and Steinke 2020,
# Algorithm 3, with the proposal's shift c a whole number).  Needs a <= 2^47
# and b c <= 2^48; a proposal |Y| of 2^26 or more must be below 2 a.  The
# proposals kept are i.i.d. draws of the law whatever the number of tries,
# and the first n of them are returned; 0.65 to 0.76 of them are kept
# (bench/mechanisms.md).
discrete_gaussian <- function(n, a, b, c, bytes = random_bytes) {
  z <- numeric(n)
  filled <- 0
  d <- 2 * a
  bits <- digit_bits(d)
  rounds <- 0
  while (filled < n) {
    rounds <- count_round(rounds)
    y <- discrete_laplace(tries_for(n - filled, 0.76), a, b * c, bytes)
    e <- split_square(abs(abs(y) - c), b, d)
    keep <- which(bernoulli_exp_whole(e$whole, bytes))
    keep <- keep[bernoulli_exp(e$rest[keep], d, bytes, bits)]
    take <- keep[seq_len(min(length(keep), n - filled))]
    z[filled + seq_along(take)] <- y[take]
    filled <- filled + length(take)
  }
  z
}

# b w^2 / d as whole + rest / d, whole numbers with 0 <= rest < d, exactly,
# for whole numbers w < d <= 2^48 and b a power of two.  Below 2^53 the
# product is exact; above it the remainder is taken by modular steps (w^2
# itself is exact below 2^26), and the quotient, exact after rounding while
# below 2^50, is a few thousand at most for the proposals here.
split_square <- function(w, b, d) {
  bw2 <- b * (w * w)
  rest <- exact_mod(bw2, d)
  big <- which(!(bw2 < 2^53))
  if (length(big)) {
    wb <- w[big]
    square <- numeric(length(big))
    small <- wb < 2^26
    square[small] <- exact_mod(wb[small] * wb[small], d)
    square[!small] <- mul_mod(wb[!small], wb[!small], d)
    rest[big] <- times_power_of_two_mod(square, log2(b), d)
  }
  list(whole = round((bw2 - rest) / d), rest = rest)
}

# Bernoulli(exp(-k)) for whole k: k trials of Bernoulli(exp(-1)) all
# succeeding, the trials of all elements drawn together.
bernoulli_exp_whole <- function(k, bytes) {
  ok <- rep(TRUE, length(k))
  i <- which(k > 0)
  if (length(i)) {
    trials <- first_failure(sum(k[i]), bytes) %% 2 == 1
    ok[rep.int(i, k[i])[!trials]] <- FALSE
  }
  ok
}

# x 2^j mod m for whole numbers x < m <= 2^48 and j >= 0, four doublings at
# a time, exactly.
times_power_of_two_mod <- function(x, j, m) {
  while (j > 0) {
    step <- min(j, 4)
    x <- exact_mod(x * 2^step, m)
    j <- j - step
  }
  x
}

# x y mod m for whole numbers x, y < m <= 2^48, exactly: y is taken four
# bits at a time, and every partial sum stays below 2^53.
mul_mod <- function(x, y, m) {
  acc <- numeric(length(x))
  for (shift in seq(44, 0, by = -4)) {
    acc <- exact_mod(acc * 16 + x * (floor(y / 2^shift) %% 16), m)
  }
  acc
}

# n draws of Z with P(Z = k) proportional to exp(-|k| s / t), for integers
# 1 <= t <= 2^47 and 1 <= s <= 2^52 (Canonne, Kamath and Steinke 2020,
# Algorithm 2): U uniform below t, kept with probability exp(-U / t); V with
# P(V >= v) = exp(-v); Y = floor((U + t V) / s) and a sign, a negative zero
# redrawn.  A draw with V >= 64 is redrawn too, which keeps U + t V below
# 2^53.  Each round reads, in turn: the uniforms of all its tries, their
# trials, the V of each uniform kept, and the sign of each.
discrete_laplace <- function(n, t, s, bytes = random_bytes) {
  z <- numeric(n)
  filled <- 0
  bits <- digit_bits(t)
  rounds <- 0
  while (filled < n) {
    rounds <- count_round(rounds)
    u <- uniform_below(tries_for(n - filled, 0.63), t, bytes)
    u <- u[bernoulli_exp(u, t, bytes, bits)]
    v <- geometric_exp1(length(u), bytes)
    negative <- as.integer(bytes(length(u))) >= 128L
    # exact: U + t V < 2^53, and the quotient's rounding cannot cross a whole
    # number below 2^53 / s
    y <- floor((u + t * v) / s)
    ok <- which(v < 64 & !(negative & y == 0))
    take <- ok[seq_len(min(length(ok), n - filled))]
    z[filled + seq_along(take)] <- y[take] * (1 - 2 * negative[take])
    filled <- filled + length(take)
  }
  z
}

# m draws of V with P(V >= v) = exp(-v): the runs of successes before each
# failure in one stream of Bernoulli(exp(-1)) trials, each trial the parity
# of a first_failure().  A run still open at the end of a batch goes on in
# the next; what is left after the m-th run is dropped, so every call starts
# a stream of its own.
geometric_exp1 <- function(m, bytes) {
  runs <- numeric(0)
  open <- 0
  rounds <- 0
  while (length(runs) < m) {
    rounds <- count_round(rounds)
    size <- tries_for(m - length(runs), 1 - exp(-1))
    fails <- which(first_failure(size, bytes) %% 2 == 0)
    if (length(fails)) {
      gaps <- fails - c(0, fails[-length(fails)]) - 1
      gaps[1] <- gaps[1] + open
      runs <- c(runs, gaps)
      open <- size - fails[length(fails)]
    } else {
      open <- open + size
    }
  }
  runs[seq_len(m)]
}

# Bernoulli(exp(-num / den)) for whole numbers 0 <= num <= den (den a single
# number, <= 2^48 or a power of two; Canonne, Kamath and Steinke 2020,
# Algorithm 1, for gamma = num / den in [0, 1]): K is the first k at which a
# trial of Bernoulli(gamma / k) fails, and the draw is TRUE when K is odd.
# The trial at k is Bernoulli(gamma) and Bernoulli(1 / k) together, so K is
# the smaller of J, the first failure of the Bernoulli(1 / k) trials
# (first_failure()), and the first failure of the Bernoulli(gamma) trials.
# Read in turn: the trial of Bernoulli(gamma) at k = 1 for every element, J
# for those that passed, then their trials at k = 2, ..., J - 1, element
# after element, all at once (those after the first failure go unused).
bernoulli_exp <- function(num, den, bytes, bits = digit_bits(den)) {
  k_end <- rep(1, length(num))
  i <- which(bernoulli_ratio(num, den, bytes, bits))
  j <- first_failure(length(i), bytes)
  k_end[i] <- j
  more <- j - 2
  if (any(more > 0)) {
    owner <- rep.int(seq_along(i), more)
    failed <- which(!bernoulli_ratio(num[i[owner]], den, bytes, bits))
    first <- failed[!duplicated(owner[failed])]
    # the trial at position p of its element's run is at k = p + 1
    k_end[i[owner[first]]] <- first - (cumsum(more) - more)[owner[first]] + 1
  }
  k_end %% 2 == 1
}

# m draws of J, the first k >= 2 at which a trial of Bernoulli(1 / k) fails:
# P(J > k) = 1 / k!.  For k up to 5 one uniform fraction U takes all the
# trials at once, J = 2 + the number of 1/2, 1/6, 1/24, 1/120 that U is
# below; U's first byte decides but when it ties with one of them (42, 10
# and 2 are the first digits of 1/6, 1/24, 1/120), and then U goes on as in
# bernoulli_ratio() against that one.  Below 1/120, J > 5 and the trials go
# on, each by itself, from k = 6.
first_failure <- function(m, bytes) {
  d <- as.integer(bytes(m)) + 1L
  j <- first_failure_of_byte[d]
  rare <- which(byte_is_rare[d])
  if (!length(rare)) return(j)
  d <- d - 1L
  # the ties: U's next digits against 256 x - d, as a fraction of x's
  # denominator
  for (tie in list(c(42, 4, 6), c(10, 16, 24), c(2, 16, 120))) {
    i <- rare[d[rare] == tie[1]]
    if (length(i)) j[i] <- j[i] + bernoulli_ratio(rep(tie[2], length(i)), tie[3], bytes)
  }
  i <- rare[j[rare] == 6L]
  k <- 6
  while (length(i)) {
    if (k > max_rounds) source_broken()
    i <- i[bernoulli_which(length(i), 1, k, bytes)]
    k <- k + 1
    j[i] <- k
  }
  j
}

# J from the first byte alone, and the bytes that leave it open.
first_failure_of_byte <- 2L + ((0:255 < 128L) + (0:255 < 42L) + (0:255 < 10L) + (0:255 < 2L))
byte_is_rare <- 0:255 < 3L | 0:255 == 10L | 0:255 == 42L

# Bits per digit when comparing with a fraction of denominator den: the
# digit times den, and the remainder shifted by a digit, stay below 2^53 (a
# power of two needs no room: every product is exact).
digit_bits <- function(den) {
  if (den <= 2^45 || identical(2^round(log2(den)), den)) 8 else 53 - ceiling(log2(den))
}

# Bernoulli(num / den) trials for whole numbers 0 <= num <= den, den a single
# number, <= 2^48 or a power of two up to 2^53: the random fraction V, read a
# digit at a time, against x = num / den.  With remainder r (x = r / den at
# first) and digit D of `bits` bits: V < x for sure when (D + 1) den <= r
# 2^bits, V >= x for sure when D den >= r 2^bits, and otherwise the
# comparison goes on with r 2^bits - D den.  Trials of probability 0 or 1
# read nothing.  `bits` may be given by a caller that makes many calls.
bernoulli_ratio <- function(num, den, bytes, bits = digit_bits(den)) {
  out <- num >= den
  i <- which(num > 0 & !out)
  r <- num[i]
  rounds <- 0
  while (length(i)) {
    rounds <- count_round(rounds)
    digit <- as.integer(bytes(length(i)))
    if (bits < 8) digit <- digit %/% 2L^(8L - bits)
    high <- r * 2^bits
    low <- digit * den
    win <- low + den <= high
    out[i[win]] <- TRUE
    open <- which(!win & low < high)
    i <- i[open]
    r <- high[open] - low[open]
  }
  out
}

# The same trials for one probability num / den (den <= 2^45 or a power of
# two up to 2^53), m of them: the indices of the successes, increasing.  The
# digits of num / den are then single numbers, and a byte below the digit is
# a success, one above it a failure.
bernoulli_which <- function(m, num, den, bytes) {
  if (m == 0 || num <= 0) return(integer(0))
  if (num >= den) return(seq_len(m))
  hits <- list()
  open <- NULL
  r <- num
  rounds <- 0
  repeat {
    rounds <- count_round(rounds)
    high <- r * 256
    digit <- floor(high / den)
    # the quotient's rounding, repaired
    if (digit * den > high) digit <- digit - 1
    if ((digit + 1) * den <= high) digit <- digit + 1
    r <- high - digit * den
    b <- bytes(if (is.null(open)) m else length(open))
    if (digit == 0) {
      below <- integer(0)
      equal <- if (r > 0) grepRaw(as.raw(0), b, all = TRUE, fixed = TRUE) else integer(0)
    } else {
      b <- as.integer(b)
      below <- which(b < digit)
      equal <- if (r > 0) which(b == digit) else integer(0)
    }
    if (is.null(open)) {
      hits[[rounds]] <- below
      open <- equal
    } else {
      hits[[rounds]] <- open[below]
      open <- open[equal]
    }
    if (!length(open)) break
  }
  if (length(hits) == 1) return(hits[[1]])
  if (m > 2^16) return(sort_rows(unlist(hits)))
  # each round's hits are increasing: marks put them in order
  mark <- logical(m)
  for (h in hits) mark[h] <- TRUE
  which(mark)
}

# Sorted whole numbers: radix for long vectors, shell sort (less to set up)
# for short ones.
sort_rows <- function(x) sort.int(x, method = if (length(x) > 1e4) "radix" else "shell")

# k uniform integers in [0, m), m <= 2^53 a single number: 53 random bits
# each, redrawn when they fall in the last partial block of m, so that every
# value is exactly equally likely.
uniform_below <- function(k, m, bytes) {
  out <- numeric(k)
  # the only integer below 1 needs no bytes
  if (m == 1) return(out)
  todo <- seq_len(k)
  limit <- floor(2^53 / m) * m
  rounds <- 0
  while (length(todo)) {
    rounds <- count_round(rounds)
    v <- random_bits53(length(todo), bytes)
    ok <- v < limit
    out[todo[ok]] <- exact_mod(v[ok], m)
    todo <- todo[!ok]
  }
  out
}

# k numbers of 53 random bits: the top 53 of 8 bytes read big-endian.
random_bits53 <- function(k, bytes) {
  w <- readBin(bytes(8L * k), "integer", 2L * k, size = 4L, endian = "big")
  w <- w + 2^32 * (w < 0)
  # readBin gives NA for the word 0x80000000
  if (anyNA(w)) w[is.na(w)] <- 2^31
  odd <- seq.int(1L, by = 2L, length.out = k)
  w[odd] * 2^21 + w[odd + 1L] %/% 2^11
}

# v mod m for integers below 2^53: the quotient's rounding is repaired, and
# every product and difference is exact.
exact_mod <- function(v, m) {
  r <- v - floor(v / m) * m
  r <- r + m * (r < 0)
  r - m * (r >= m)
}

#' Bernoulli draws from the secure random source
#'
#' For Poisson sampling in private training: `n` independent draws, `TRUE`
#' with probability `p` rounded down to a multiple of \eqn{2^{-53}}{2^-53},
#' that is \eqn{\lfloor p 2^{53} \rfloor / 2^{53}}{floor(p 2^53) / 2^53},
#' exactly: each draw compares random bytes from the secure source, most
#' significant first, with the digits of that fraction, and stops at the
#' first that differs (one byte a draw but for a chance of 1 in 256, 7 at
#' most). The rate is never above `p` (at most \eqn{2^{-53}}{2^-53} below
#' it), so an accountant that assumes the sampling rate `p` never
#' understates the privacy spent. R's generator is not used.
#'
#' @param n The number of draws, a single whole number `>= 0`.
#' @param p The probability, a single number in `[0, 1]` or one per draw.
#' @param bytes The byte source: a function of `n` giving `n` random bytes.
#' @return A logical vector of length `n`.
#' @keywords internal
#' @noRd
secure_bernoulli <- function(n, p, bytes = random_bytes) {
  check_whole(n, "n", "a single whole number >= 0", upper = 2^52)
  check_values(p, "p", "numbers in [0, 1]", function(v) v >= 0 & v <= 1)
  if (!(length(p) %in% c(1, n))) arg_error("p", sprintf("a single number or %s of them", format(n)), p)
  if (length(p) == 1) {
    out <- logical(n)
    out[bernoulli_which(n, floor(p * 2^53), 2^53, bytes)] <- TRUE
    return(out)
  }
  bernoulli_ratio(floor(p * 2^53), 2^53, bytes)
}

# The rows 1..n of one secure Poisson sample, in increasing order: each row
# taken independently with probability floor(rate 2^53) / 2^53 = N / 2^53,
# exactly.  A row is taken when a 53-bit uniform of its own is below N.  At
# rates of 1/16 and more every row compares its bytes with N's digits, as
# secure_bernoulli() does.  Below, N has z >= 4 leading zero bits, and the
# rows whose uniforms start with z zero bits are drawn first, without a
# byte for each: their number is binomial(rows, 2^-z), made of z halvings
# (the zero bits among the rows' first bits, among the survivors' second
# bits, ...), and given their number they are a uniform subset.  Each of
# them is then taken with probability N / 2^(53 - z) by comparing digits.
# About n / 4 bytes in all, and work in R in proportion to the sample.  The
# rows are drawn `chunk` at a time, so that memory is that of a chunk and
# of the result whatever n is; the bytes are read in blocks.
secure_sample_rows <- function(n, rate, bytes = NULL, chunk = secure_rows_block) {
  check_whole(n, "n", "a single whole number >= 0", upper = 2^52)
  check_number(rate, "rate", "a single number in [0, 1]", function(v) v >= 0 && v <= 1)
  num <- floor(rate * 2^53)
  if (num == 0) return(integer(0))
  z <- leading_zero_bits(num)
  # the halvings of a chunk read under a quarter of its rows in bytes: one
  # block holds them and the rest of the chunk's draws
  if (is.null(bytes)) bytes <- block_reader(if (z < 4) 4096 else ceiling(min(n, chunk) / 4) + 4096)
  draw <- function(m) {
    if (z < 4) return(bernoulli_which(m, num, 2^53, bytes))
    k <- zero_bits(m, z, bytes)
    rows <- sort_rows(uniform_subset(k, m, bytes))
    rows[bernoulli_which(k, num, 2^(53 - z), bytes)]
  }
  starts <- seq(0, by = chunk, length.out = ceiling(n / chunk))
  rows <- unlist(lapply(starts, function(from) from + draw(min(chunk, n - from))))
  if (n <= .Machine$integer.max) as.integer(rows) else rows
}
# rows a chunk of the secure sample: 8 MB of doubles at most
secure_rows_block <- 2^20

# The leading zero bits of a whole number 0 < num <= 2^53 written with 53
# bits, log2's rounding repaired.
leading_zero_bits <- function(num) {
  z <- max(0, 52 - floor(log2(num)))
  if (z > 0 && num >= 2^(53 - z)) z <- z - 1
  if (num < 2^(52 - z)) z <- z + 1
  z
}

# The halvings: of m rows, those with a zero bit, of them those with a
# second zero bit, and so on `levels` times; the count of the last.  Each
# level reads the bits of whole bytes, most significant first, and uses the
# first bit for each row still in.
zero_bits <- function(m, levels, bytes) {
  for (level in seq_len(levels)) {
    if (m == 0) break
    b <- as.integer(bytes(ceiling(m / 8)))
    ones <- sum(tabulate(b, 255L) * byte_ones_255)
    spare <- -m %% 8
    if (spare) {
      last <- b[length(b)]
      ones <- ones - byte_ones[last + 1L] + byte_ones[last %/% 2L^spare + 1L]
    }
    m <- m - ones
  }
  m
}
byte_ones <- as.integer(colSums(matrix(as.integer(rawToBits(as.raw(0:255))), 8)))
byte_ones_255 <- byte_ones[-1L]

# A uniform subset of k of the rows 1..m: the first k distinct values of a
# sequence of uniform integers, drawn as many at a time as are missing.
# Below 2^20 rows an integer takes 3 bytes (big-endian), redrawn in the
# last partial block of m below 2^24.
uniform_subset <- function(k, m, bytes) {
  out <- numeric(0)
  rounds <- 0
  while (length(out) < k) {
    rounds <- count_round(rounds)
    more <- k - length(out)
    u <- if (m <= 2^20) uniform_below_24(more, m, bytes) else uniform_below(more, m, bytes)
    out <- unique(c(out, u))
  }
  out + 1
}

# k uniform integers in [0, m), m <= 2^20: 24 random bits each, redrawn in
# the last partial block, so that every value is exactly equally likely.
uniform_below_24 <- function(k, m, bytes) {
  out <- integer(0)
  limit <- (2^24 %/% m) * m
  rounds <- 0
  while (length(out) < k) {
    rounds <- count_round(rounds)
    b <- as.integer(bytes(3 * (k - length(out))))
    i <- seq.int(1L, length(b), by = 3L)
    v <- b[i] * 65536L + b[i + 1L] * 256L + b[i + 2L]
    out <- c(out, v[v < limit] %% m)
  }
  out
}

# Every loop of the sampler counts its rounds: a working source rejects 1000
# times in a row with probability below 2^-280 (the least likely step, a
# discrete Laplace round, ends with probability above 0.31), a stuck one
# for ever.
max_rounds <- 1000
count_round <- function(rounds) {
  if (rounds >= max_rounds) source_broken()
  rounds + 1
}

source_broken <- function(why = sprintf("%d rejections in a row", max_rounds)) {
  stop(sprintf("the random byte source looks broken: %s", why), call. = FALSE)
}

# The byte source of the mechanisms, checked on every read.  Tests put a
# source of their own in `byte_state$source`, through with_byte_source().
byte_state <- new.env(parent = emptyenv())

random_bytes <- function(n) {
  source <- byte_state$source
  out <- if (is.null(source)) secure_bytes(n) else source(n)
  if (!is.raw(out) || length(out) != n) {
    stop(sprintf("the random byte source returned %s instead of %s raw bytes", describe(out), format(n)), call. = FALSE)
  }
  # 32 equal bytes: probability 2^-248 from a working source (the first 32
  # are looked at before the whole read)
  if (n >= 32 && all(out[1:32] == out[1]) && all(out == out[1])) {
    source_broken(sprintf("%s identical bytes", format(n)))
  }
  out
}

# The bytes of one call, read from the source a block at a time (`first`
# bytes, 4 KB by default, then twice as much each time up to 1 MB): one read
# per block instead of one per step of the sampler.  Nothing is kept between
# calls, so forked processes never share bytes.
block_reader <- function(first = 4096) {
  buf <- raw(0)
  pos <- 0
  block <- first
  function(n) {
    left <- length(buf) - pos
    if (n > left) {
      rest <- if (left > 0) buf[(pos + 1):(pos + left)] else raw(0)
      pos <<- 0
      if (n >= block) {
        # a long request is read whole
        buf <<- raw(0)
        return(if (left > 0) c(rest, random_bytes(n - left)) else random_bytes(n))
      }
      buf <<- c(rest, random_bytes(block))
      block <<- max(block, min(2 * block, 2^20))
    }
    # a compact index: pos + seq_len(n) would be a vector as long as the read
    out <- if (n > 0) buf[(pos + 1):(pos + n)] else raw(0)
    pos <<- pos + n
    out
  }
}

with_byte_source <- function(source, code) {
  old <- byte_state$source
  byte_state$source <- source
  on.exit(byte_state$source <- old)
  code
}

# Random bytes from the operating system's cryptographic generator.
secure_bytes <- function(n, device = "/dev/urandom") {
  if (file.exists(device)) {
    con <- file(device, "rb", raw = TRUE)
    on.exit(close(con))
    out <- readBin(con, "raw", n)
    if (length(out) != n) {
      stop(sprintf("the random source %s gave %d of %s bytes", device, length(out), format(n)), call. = FALSE)
    }
    return(out)
  }
  if (requireNamespace("openssl", quietly = TRUE)) return(openssl::rand_bytes(n))
  stop(sprintf("no cryptographic random source: %s is missing and the openssl package is not installed", device),
       call. = FALSE)
}
