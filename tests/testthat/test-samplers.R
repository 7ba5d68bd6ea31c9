# The exact samplers and the byte source behind the mechanisms and the
# secure Poisson sample.  Traces on fixed byte streams follow the bits in
# the order R/samplers.R reads them.

# Bytes handed out in order from a fixed stream, counting how many were
# used; running past the end is an error.
byte_reader <- function(stream) {
  used <- 0
  list(read = function(n) {
    stopifnot(used + n <= length(stream))
    out <- stream[used + seq_len(n)]
    used <<- used + n
    out
  }, used = function() as.integer(used))
}

# A stream written piece by piece: u(v) is the uniform integer v, 8 bytes
# whose top 53 bits, read big-endian, are v; a plain number is one byte.
u <- function(v) as.raw(floor(v * 2^11 / 256^(7:0)) %% 256)
stream <- function(...) {
  as.raw(unlist(lapply(list(...), function(p) if (is.raw(p)) as.integer(p) else p)))
}

test_that("exact discrete Laplace outputs from a fixed byte stream, rejections included", {
  skip_if_compiled_only()
  # t = 3.  One value makes 2 tries a round.  Uniforms below 3 redraw
  # 2^53 - 2 and above.  U is kept when K is odd, K the first k at which a
  # Bernoulli(U / (3 k)) trial fails: the smaller of the first failure of
  # Bernoulli(U / 3) trials and J (below).  The digits of U / 3 are those of
  # 1/3 (85, ...) or 2/3 (170, ...): a byte below is a success, above a
  # failure, equal goes on to the next.  Read: the trial at k = 1 for every
  # U, J for those that passed, then their trials at k = 2, ..., J - 1.  J
  # takes a byte: 128 and above give 2, 43 to 127 give 3, 11 to 41 give 4,
  # 3 to 9 give 5.  A Bernoulli(exp(-1)) is an odd J, and V counts them
  # before an even one, in a stream of 2 trials for one V and 4 for two.  A
  # sign byte of 128 or more is minus.
  cases <- case_table(c("bytes", "s", "want"),
    # uniforms: 2^53 - 1 redrawn, U = 1, then U = 2 for the first try.  U =
    # 2 ties at 170 and fails at 171 (K = 1: kept); U = 1 passes at 84, J =
    # 2 (200): rejected.  V = 1 (J = 3, then 2).  Plus: Y = (2 + 3) / 1 = 5
    list("rejected uniform and U", stream(u(2^53 - 1), u(4), u(5), 170, 84, 171, 200, 100, 200, 0), 1, 5),
    # round 1: U = 0 kept without a byte; U = 1 passes (0), J = 3 (60), and
    # fails at k = 2 (200): rejected.  V = 0, minus and Y = 0: redrawn.
    # Round 2: U = 2, then 2^53 - 2 redrawn as U = 1; both fail at k = 1
    # (255, 255): kept.  V = 1, 0 (J = 5, 2, 2, 2).  Minus, plus: the first,
    # -5, is taken
    list("negative zero", stream(u(0), u(1), 0, 60, 200, 200, 200, 128,
                                 u(2), u(2^53 - 2), u(1), 255, 255, 5, 200, 200, 200, 255, 127), 1, -5),
    # U = 1 passes (0), U = 2 fails (255: kept).  J = 4 (20) for U = 1: its
    # trials at k = 2 and 3 pass (84) and fail after a tie (85, then 86): K
    # = 3, kept.  V = 1, 0 (J = 3, 2, 2, 2).  Plus, plus: s = 2 halves 1 + 3
    # * 1: Y = 2
    list("integer scale t / s", stream(u(1), u(2), 0, 255, 20, 84, 85, 86, 100, 128, 200, 255, 0, 0), 2, 2)
  )
  for (case in cases) {
    src <- byte_reader(case$bytes)
    z <- Quorvantis:::discrete_laplace(1, 3, case$s, bytes = src$read)
    expect_identical(z, case$want, label = case$label)
    expect_identical(src$used(), length(case$bytes), label = case$label)
  }
  # a run of successes left open at the end of a batch goes on in the next:
  # two successes (J = 3, 3), then two failures (J = 2, 2)
  src <- byte_reader(stream(100, 100, 200, 200))
  expect_identical(Quorvantis:::geometric_exp1(1, src$read), 2)
  expect_identical(src$used(), 4L)
})

test_that("J, the first failure of Bernoulli(1 / k) trials, from one byte but for ties and the tail", {
  skip_if_compiled_only()
  # every first byte d once.  U in [d / 256, (d + 1) / 256) is surely below
  # 1 / k! when (d + 1) k! <= 256: J is 2 plus the number of k = 2..5 for
  # which that holds, but at d = 42, 10 and 2, where U ties with 1/6, 1/24
  # and 1/120, and at d = 0 and 1, below 1/120 (J > 5).  The ties go on
  # against 4/6 (digits 170, ...), 16/24 (170, ...) and 16/120 (34, 34,
  # ...): 100 is below (J = 4), 171 above (J = 4), 34 ties and 33 is below
  # (J > 5).  Then the three with J > 5, in order, take Bernoulli(1/6)
  # (digits 42, 170, ...): 41 passes, 43 fails (J = 6), 42 ties and 171
  # fails (J = 6); the one left fails Bernoulli(1/7) (digit 36) at 37: J = 7
  d <- 0:255
  want <- 2 + vapply(d, function(v) sum((v + 1) * factorial(2:5) <= 256), 0)
  want[d == 42] <- 4
  want[d == 10] <- 4
  want[d %in% c(0, 1, 2)] <- c(7, 6, 6)
  src <- byte_reader(stream(d, 100, 171, 34, 33, 41, 43, 42, 171, 37))
  got <- Quorvantis:::first_failure(256, src$read)
  expect_identical(as.numeric(got), want)
  expect_identical(src$used(), 256L + 9L)
})

test_that("exact discrete Gaussian outputs from a fixed byte stream", {
  skip_if_compiled_only()
  # variance a / b = 1, proposals of scale 1 shifted by c = 1: a proposal Y
  # is kept with probability exp(-(|Y| - 1)^2 / 2).  One value makes 2
  # proposals a round, from 4 tries of the Laplace sampler at t = 1, whose
  # uniforms (all 0) and trials (of probability 0) read nothing: 8 trials
  # (J, as in the Laplace traces) for the 4 V, then 4 signs.  Y = V or -V.
  # Then the whole part of (|Y| - 1)^2 / 2 takes that many Bernoulli(exp(-1))
  # (odd J), and the rest, 0 or 1/2, a Bernoulli(exp(-1/2)): Bernoulli(1/2)
  # at k = 1 (below 128 passes), J for those that passed, Bernoulli(1/2)
  # at k = 2, ..., J - 1.
  cases <- case_table(c("bytes", "want"),
    # Y = 1 and 0, both kept: 1 needs no trial, 0 fails its first at 200
    list("accepted at the shift", stream(100, rep(200, 7), 0, 0, 0, 0, 200), 1),
    # round 1: Y = 0, 0; both pass k = 1 (0, 0), J = 3 (100, 100), and fail
    # at k = 2 (200, 200): rejected.  Round 2: V = 2, 0, 0, 0, minus first:
    # Y = -2, 0, both kept (200, 200)
    list("rejected, then a minus sign",
         stream(rep(200, 8), 0, 0, 0, 0, 0, 0, 100, 100, 200, 200,
                100, 100, rep(200, 6), 255, 0, 0, 0, 200, 200), -2),
    # all V = 0; signs minus, plus, minus, plus: the negative zeros are
    # redrawn by the proposal; Y = 0, 0; the first kept (255), the second
    # rejected (0, then J = 2 at 255)
    list("negative zero", stream(rep(200, 8), 128, 0, 255, 0, 255, 0, 255), 0),
    # V = 3, 0: Y = 3 has (3 - 1)^2 / 2 = 2, two Bernoulli(exp(-1)): the
    # first ties with 1/120 at 2 and is above it at 40 (J = 5), the second
    # is below 1/120 at 0, passes Bernoulli(1/6) at 41 and fails
    # Bernoulli(1/7) at 37 (J = 7): both odd.  Rest 0: kept.  Y = 0 is kept
    # at 128
    list("a whole part", stream(100, 100, 100, rep(200, 5), 0, 0, 0, 0, 2, 0, 40, 41, 37, 128), 3)
  )
  for (case in cases) {
    src <- byte_reader(case$bytes)
    z <- Quorvantis:::discrete_gaussian(1, 1, 1, 1, bytes = src$read)
    expect_bits(z, case$want, label = case$label)
    expect_identical(src$used(), length(case$bytes), label = case$label)
  }
})

test_that("a Bernoulli trial compares digits exactly, however long the tie", {
  skip_if_compiled_only()
  skip_if_not_installed("Rmpfr")
  # x = num / den to 400 bits.  A trial whose first j - 1 digits are x's and
  # whose j-th is one below x's is a success, one above a failure, after
  # exactly j bytes.  Digits of fewer than 8 bits are the top bits of a
  # byte; the low bits, set at random here, are not used.
  set.seed(4)
  cases <- case_table(c("num", "den", "bits"),
    list("1/3", 1, 3, 8),
    list("den 2^45 - 1", 2^44 + 12345, 2^45 - 1, 8),
    list("den above 2^45: 7-bit digits", 2^45 + 1, 2^46 - 3, 7),
    list("den near 2^47: 6-bit digits", 2^47 - 5, 2^47 - 1, 6),
    list("den near 2^48: 5-bit digits", 123456789, 2^48 - 1, 5),
    list("den 2^48, a power of two: 8-bit digits", 2^48 - 1, 2^48, 8),
    list("den 2^53", 2702159776422297, 2^53, 8)
  )
  for (case in cases) {
    x <- Rmpfr::mpfr(case$num, 400) / case$den
    digit <- function(j) Rmpfr::asNumeric(floor(x * Rmpfr::mpfr(2, 400)^(case$bits * j)) %% 2^case$bits)
    spare <- 2^(8 - case$bits)
    scalar <- case$bits == 8
    j <- 1
    # a dyadic x has no digits past its last: stop there
    shifted <- function(j) x * Rmpfr::mpfr(2, 400)^(case$bits * (j - 1))
    while (j <= 12 && shifted(j) != floor(shifted(j))) {
      for (way in c(-1, 1)) {
        d <- digit(j) + way
        if (d < 0 || d >= 2^case$bits) next
        prefix <- vapply(seq_len(j - 1), digit, 0)
        bytes <- as.raw(c(prefix, d) * spare + sample.int(spare, j, replace = TRUE) - 1)
        label <- sprintf("%s, digit %d %s", case$label, j, if (way < 0) "below" else "above")
        src <- byte_reader(bytes)
        expect_identical(Quorvantis:::bernoulli_ratio(case$num, case$den, src$read), way < 0, label = label)
        expect_identical(src$used(), as.integer(j), label = label)
        if (scalar) {
          src <- byte_reader(bytes)
          expect_identical(Quorvantis:::bernoulli_which(1, case$num, case$den, src$read),
                           if (way < 0) 1L else integer(0), label = label)
          expect_identical(src$used(), as.integer(j), label = label)
        }
      }
      j <- j + 1
    }
  }
  # probability 0 and 1 read nothing
  src <- byte_reader(raw(0))
  expect_identical(Quorvantis:::bernoulli_ratio(c(0, 5, 0), 5, src$read), c(FALSE, TRUE, FALSE))
  expect_identical(Quorvantis:::bernoulli_which(3, 7, 7, src$read), 1:3)
  expect_identical(Quorvantis:::bernoulli_which(3, 0, 7, src$read), integer(0))
})

test_that("uniform integers take the top 53 bits of 8 bytes, redrawn above the last full block", {
  skip_if_compiled_only()
  cases <- case_table(c("bytes", "m", "want"),
    # 2^53 = 2 (mod 3): the block ends at 2^53 - 2
    list("redrawn at the limit", stream(u(2^53 - 2), u(2^53 - 1), u(2^53 - 3)), 3, 2),
    # the low 11 bits of the 8 bytes are not used
    list("the low bits", as.raw(c(0, 0, 0, 0, 0, 0, 0x0f, 0xff)), 2^53, 1),
    # a word 0x80000000, which readBin gives as NA
    list("top word 2^31", u(2^52), 2^53, 2^52),
    list("low word 2^31", u(2^20), 2^53, 2^20),
    list("below 1: no bytes", raw(0), 1, 0)
  )
  for (case in cases) {
    src <- byte_reader(case$bytes)
    expect_identical(Quorvantis:::uniform_below(1, case$m, src$read), case$want, label = case$label)
    expect_identical(src$used(), length(case$bytes), label = case$label)
  }
})

test_that("secure_bernoulli() draws exactly floor(p 2^53) / 2^53", {
  skip_if_compiled_only()
  # each draw's bytes against the digits of floor(p 2^53) / 2^53, most
  # significant first, one byte a round for every draw still tied: 0.3 has
  # digits 76, 204, ...; 1/2 has 128 and no more; 1 / 2^53 has six zeros
  # and 8
  cases <- case_table(c("bytes", "p", "want"),
    list("one half", stream(127, 128), 0.5, c(TRUE, FALSE)),
    # round 1: a tie, above, below, a tie; round 2 for the ties: below, above
    list("a tie, then the next digit", stream(76, 77, 75, 76, 203, 205), 0.3, c(TRUE, FALSE, TRUE, FALSE)),
    list("rounded down: 1.5 / 2^53", stream(rep(0, 12), 7, 8), 3 * 2^-54, c(TRUE, FALSE)),
    list("below 2^-53: never, no bytes", raw(0), 2^-54, FALSE),
    list("one: always, no bytes", raw(0), 1, TRUE),
    list("one p per draw", raw(0), c(0, 1), c(FALSE, TRUE)),
    # round 1: 1/2 fails at 128, a tie with 0.3, 0.3 passes; round 2: above
    list("one p per draw, ties", stream(128, 76, 0, 205), c(0.5, 0.3, 0.3), c(FALSE, FALSE, TRUE))
  )
  for (case in cases) {
    src <- byte_reader(case$bytes)
    got <- Quorvantis:::secure_bernoulli(length(case$want), case$p, bytes = src$read)
    expect_identical(got, case$want, label = case$label)
    expect_identical(src$used(), length(case$bytes), label = case$label)
  }
  set.seed(8)
  seeded_bytes <- function(n) as.raw(sample.int(256L, n, replace = TRUE) - 1L)
  draws <- Quorvantis:::secure_bernoulli(1e5, 0.3, bytes = seeded_bytes)
  expect_lt(abs(mean(draws) - 0.3), 4 * sqrt(0.3 * 0.7 / 1e5))
  expect_identical(length(Quorvantis:::secure_bernoulli(0, 0.5)), 0L)
  expect_error(Quorvantis:::secure_bernoulli(2, 1.5), "`p` must be numbers in [0, 1]", fixed = TRUE)
  expect_error(Quorvantis:::secure_bernoulli(3, c(0.1, 0.2)), "`p` must be a single number or 3", fixed = TRUE)
})

test_that("secure_sample_rows() at 1/16 and above: a row is taken when its uniform is below floor(rate 2^53)", {
  skip_if_compiled_only()
  # Each row has a 53-bit uniform U.  The sampler reads the digits of 8 U in
  # base 256, most significant first, round by round: in each round one
  # byte for every row of the chunk whose digits so far are those of 8 N, N
  # = floor(rate 2^53), while N has digits left that are not 0.  The stream
  # is written from the U that way; the oracle is U < N.
  digits <- function(v) floor(v * 8 / 256^(6:0)) %% 256
  stream_for <- function(uniforms, rate, chunk) {
    dn <- digits(floor(rate * 2^53))
    out <- list()
    for (from in seq(0, by = chunk, length.out = ceiling(length(uniforms) / chunk))) {
      du <- vapply(uniforms[from + seq_len(min(chunk, length(uniforms) - from))], digits, numeric(7))
      tied <- rep(TRUE, ncol(du))
      for (j in 1:7) {
        out[[length(out) + 1]] <- du[j, tied]
        tied <- tied & du[j, ] == dn[j] & any(dn[-(1:j)] > 0)
      }
    }
    as.raw(unlist(out))
  }
  set.seed(12)
  cases <- case_table(c("rate", "chunk"),
    list("rate 0.3, one chunk", 0.3, 2^20),
    list("rate 0.3, chunks of 7, the last one short", 0.3, 7),
    list("rate 1/16, a boundary at every row", 1 / 16, 1),
    list("rate 1 - 2^-53", 1 - 2^-53, 5)
  )
  for (case in cases) {
    n_ <- floor(case$rate * 2^53)
    # uniforms near N share its first digits, and ties run deep; some are
    # anywhere
    uniforms <- c(n_ + c(-1, 0, 1), n_ + sample(-3000:3000, 200), floor(stats::runif(200) * 2^53))
    uniforms <- sample(uniforms[uniforms >= 0 & uniforms < 2^53])
    bytes <- stream_for(uniforms, case$rate, case$chunk)
    src <- byte_reader(bytes)
    got <- Quorvantis:::secure_sample_rows(length(uniforms), case$rate, bytes = src$read, chunk = case$chunk)
    expect_identical(got, which(uniforms < n_), label = case$label)
    expect_identical(src$used(), length(bytes), label = case$label)
  }
  # rates 0 and 1 read nothing
  src <- byte_reader(raw(0))
  expect_identical(Quorvantis:::secure_sample_rows(30, 1, bytes = src$read, chunk = 7), 1:30)
  expect_identical(Quorvantis:::secure_sample_rows(30, 0, bytes = src$read, chunk = 7), integer(0))
  expect_identical(Quorvantis:::secure_sample_rows(30, 2^-54, bytes = src$read), integer(0))
  expect_identical(Quorvantis:::secure_sample_rows(0, 0.5), integer(0))
})

test_that("secure_sample_rows() below 1/16: a binomial count of halvings, a uniform subset, then each kept", {
  skip_if_compiled_only()
  # 40 rows at 3/64: N = 3 * 2^47 has z = 4 leading zero bits.  The zero
  # bits among the rows' first bits (40 bits: 5 bytes, 8 + 8 + 0 + 0 + 4 =
  # 20 zeros), among those 20 rows' second bits (3 bytes, of which the top
  # 4 bits of the last: 8 + 0 + 4 = 12), third bits (4 + 4 = 8: the low
  # bits of a last byte are not used), fourth (4): 4 rows.  Uniforms below
  # 40 from 3 bytes each (2^24 = 16 mod 40, so 2^24 - 1 is redrawn): 5, 45,
  # -, 12, then 30: 5, 5, 12, 30, of which 3 are distinct; one more: 79,
  # i.e. 39.  Rows 6, 13, 31, 40, each kept with probability N / 2^49 = 3/4
  # (digit 192): 191 and 0 keep rows 6 and 31
  u24 <- function(v) as.raw(floor(v / 256^(2:0)) %% 256)
  bytes <- stream(0, 0, 255, 255, 240, 0, 255, 15, 240, 7, 15,
                  u24(5), u24(45), u24(2^24 - 1), u24(12), u24(30), u24(79), 191, 192, 0, 255)
  src <- byte_reader(bytes)
  expect_identical(Quorvantis:::secure_sample_rows(40, 3 / 64, bytes = src$read), c(6L, 31L))
  expect_identical(src$used(), length(bytes))
  # the count of zero bits after 1 to 3 halvings, against the bits of
  # rawToBits, every level from the next whole byte, for every length of a
  # last byte
  set.seed(21)
  b <- as.raw(sample.int(256L, 400, replace = TRUE) - 1L)
  bits <- as.integer(matrix(rawToBits(b), 8)[8:1, ])
  for (m in c(1:17, 200, 313)) for (levels in 1:3) {
    k <- m
    from <- 0
    for (level in seq_len(levels)) {
      if (k == 0) break
      used <- ceiling(k / 8)
      k <- sum(bits[from + seq_len(k)] == 0)
      from <- from + 8 * used
    }
    label <- sprintf("%d bits, %d levels", m, levels)
    src <- byte_reader(b)
    expect_equal(Quorvantis:::zero_bits(m, levels, src$read), k, label = label)
    expect_identical(src$used(), as.integer(from / 8), label = label)
  }

  # the law: samples at 0.01 (z = 6) of 400 rows and at 0.001 (z = 9) of
  # 20000 rows, in chunks and not,
  # against the binomial law of the count and equal rates for all rows (in
  # 20 blocks of rows for the larger).  Bytes from a seeded generator, so
  # the test never fails by chance.
  seeded_bytes <- function(n) as.raw(sample.int(256L, n, replace = TRUE) - 1L)
  cases <- case_table(c("n", "rate", "chunk", "samples", "bins", "blocks"),
    list("400 rows at 0.01", 400, 0.01, 400, 4000, 0:9, 400),
    list("400 rows at 0.01, chunks of 57, the last of one row", 400, 0.01, 57, 4000, 0:9, 400),
    list("20000 rows at 0.001", 20000, 0.001, 2^20, 1500, 10:30, 20),
    list("20000 rows at 0.001, chunks of 10001", 20000, 0.001, 10001, 1500, 10:30, 20)
  )
  for (case in cases) {
    set.seed(22 + case$chunk)
    q <- floor(case$rate * 2^53) / 2^53
    samples <- lapply(seq_len(case$samples), function(i) {
      Quorvantis:::secure_sample_rows(case$n, case$rate, bytes = seeded_bytes, chunk = case$chunk)
    })
    counts <- lengths(samples)
    lo <- min(case$bins)
    hi <- max(case$bins)
    observed <- c(sum(counts < lo), tabulate(counts - lo + 1, hi - lo + 1), sum(counts > hi))
    expected <- case$samples * c(stats::pbinom(lo - 1, case$n, q), stats::dbinom(case$bins, case$n, q),
                                 stats::pbinom(hi, case$n, q, lower.tail = FALSE))
    used <- expected > 0
    expect_lt(sum((observed - expected)[used]^2 / expected[used]), qchisq(0.999, sum(used) - 1), label = case$label)
    block <- (unlist(samples) - 1) %/% (case$n / case$blocks) + 1
    per_block <- tabulate(block, case$blocks)
    want <- case$samples * q * case$n / case$blocks
    expect_lt(sum((per_block - want)^2 / want), qchisq(0.999, case$blocks - 1), label = case$label)
    expect_true(all(vapply(samples, function(r) !is.unsorted(r, strictly = TRUE), TRUE)), label = case$label)
  }
  # through the checked source: a sample of 2e5 rows at 1e-3, in chunks
  got <- Quorvantis:::with_byte_source(seeded_bytes, Quorvantis:::secure_sample_rows(2e5, 1e-3, chunk = 2^16))
  expect_true(is.integer(got) && !is.unsorted(got, strictly = TRUE) && all(got >= 1 & got <= 2e5))
  expect_lt(abs(length(got) - 200), 4 * sqrt(200))
})

test_that("draws follow the discrete Laplace law", {
  skip_if_compiled_only()
  # P(Z = k) proportional to exp(-|k| s / t), here s / t = 1 / 2.  Bytes
  # from a seeded generator, so the test judges the algorithm and never
  # fails by chance.
  set.seed(20261220)
  seeded_bytes <- function(n) as.raw(sample.int(256L, n, replace = TRUE) - 1L)
  z <- Quorvantis:::discrete_laplace(1e6, 2, 1, bytes = seeded_bytes)
  expect_true(all(z == round(z)))
  k <- -8:8
  p <- exp(-abs(k) / 2) * tanh(1 / 4)
  observed <- c(sum(z < -8), tabulate(match(z, k), length(k)), sum(z > 8))
  expected <- 1e6 * c(sum(p[1]) * exp(-1 / 2) / (1 - exp(-1 / 2)), p, p[1] * exp(-1 / 2) / (1 - exp(-1 / 2)))
  expect_equal(sum(expected), 1e6)
  stat <- sum((observed - expected)^2 / expected)
  expect_lt(stat, qchisq(0.999, length(observed) - 1))
})

test_that("the exact arithmetic of the acceptance step", {
  skip_if_compiled_only()
  skip_if_not_installed("Rmpfr")
  set.seed(11)
  m <- c(2^48, 2^48 - 59, 2^46 + 1, 3, floor(runif(20, 2^40, 2^48)))
  x <- floor(runif(length(m)) * m)
  y <- floor(runif(length(m)) * m)
  big <- function(v) Rmpfr::mpfr(v, 200)
  want <- Rmpfr::asNumeric((big(x) * big(y)) %% big(m))
  expect_identical(Quorvantis:::mul_mod(x, y, m), want)
  j <- 45
  want <- Rmpfr::asNumeric((big(x) * big(2)^j) %% big(m))
  expect_identical(Quorvantis:::times_power_of_two_mod(x, j, m), want)
  # b w^2 = whole d + rest: the rest for any w < d, the whole part where it
  # is below 2^50
  for (bd in list(c(4, 2 * (2^46 + 3)), c(2^46, 2^47 + 2), c(1, 2^48), c(2^20, 2^47 - 2))) {
    b <- bd[1]
    d <- bd[2]
    w <- c(0, 1, 2^26 - 1, 2^26, 2^26 + 1, d - 1, floor(runif(30) * d), floor(runif(30) * sqrt(2^50 * d / b)))
    e <- Quorvantis:::split_square(w, b, d)
    exact <- big(b) * big(w)^2
    expect_identical(e$rest, Rmpfr::asNumeric(exact %% big(d)), label = format(bd))
    ok <- exact / big(d) < 2^50
    expect_identical(e$whole[ok], Rmpfr::asNumeric(floor(exact / big(d)))[ok], label = format(bd))
  }
  # the rational bound on the variance: a / b >= tau^2, a relative 2^-45
  # above it at most, a <= 2^47, and the proposal's |Y| < 64 a / (b c) < 2 a
  for (tau in c(1, 1.5, pi, 1000.3, 2^22 + 0.5, 2^23)) {
    p <- Quorvantis:::gaussian_parameters(tau)
    v <- big(p$a) / big(p$b)
    expect_true(v >= big(tau)^2 && v <= big(tau)^2 * (1 + 2^-45), label = format(tau))
    expect_true(p$a <= 2^47 && p$b == 2^round(log2(p$b)) && 64 / (p$b * p$c) < 2, label = format(tau))
  }
})

test_that("draws follow the discrete Gaussian law", {
  skip_if_compiled_only()
  # 3e5 draws (1e6 take 9 s, too long for this file) at variance 9 / 4, against
  # the law summed long-hand.  Bytes from a seeded generator, so the test
  # judges the algorithm and never fails by chance.
  set.seed(20261221)
  seeded_bytes <- function(n) as.raw(sample.int(256L, n, replace = TRUE) - 1L)
  n <- 3e5
  z <- Quorvantis:::discrete_gaussian(n, 9, 4, 2, bytes = seeded_bytes)
  k <- -60:60
  p <- exp(-k^2 / (2 * 9 / 4))
  p <- p / sum(p)
  inner <- -6:6
  observed <- c(sum(z < -6), tabulate(match(z, inner), length(inner)), sum(z > 6))
  expected <- n * c(sum(p[k < -6]), p[match(inner, k)], sum(p[k > 6]))
  stat <- sum((observed - expected)^2 / expected)
  expect_lt(stat, qchisq(0.999, length(observed) - 1))
  expect_equal(var(z), sum(k^2 * p), tolerance = 0.01)
  # the law's variance is below sigma^2, and visibly so at sigma^2 = 1 / 4
  # (0.2150); so is the sample's
  z <- Quorvantis:::discrete_gaussian(1e5, 1, 4, 1, bytes = seeded_bytes)
  p <- exp(-2 * k^2)
  law_variance <- sum(k^2 * p) / sum(p)
  expect_lt(law_variance, 0.216)
  expect_lt(var(z), 1 / 4)
  expect_equal(var(z), law_variance, tolerance = 0.02)
  # the mechanism's own integers, tau = 2.5: a / b near 2^46.6 / 2^44, so the
  # trials' digits have fewer than 8 bits
  p_ <- Quorvantis:::gaussian_parameters(2.5)
  z <- Quorvantis:::discrete_gaussian(1e5, p_$a, p_$b, p_$c, bytes = seeded_bytes)
  p <- exp(-k^2 * p_$b / (2 * p_$a))
  p <- p / sum(p)
  inner <- -8:8
  observed <- c(sum(z < -8), tabulate(match(z, inner), length(inner)), sum(z > 8))
  expected <- 1e5 * c(sum(p[k < -8]), p[match(inner, k)], sum(p[k > 8]))
  expect_lt(sum((observed - expected)^2 / expected), qchisq(0.999, length(observed) - 1))
})

test_that("a broken byte source is an error, never a hang", {
  skip_if_compiled_only()
  constant <- function(byte) function(n) as.raw(rep(byte, n))
  calls <- list(
    laplace = quote(laplace_mechanism(1, 1, 1)),
    gaussian = quote(gaussian_mechanism(1, 1, noise_multiplier = 1)),
    long = quote(gaussian_mechanism(numeric(100), 1, noise_multiplier = 1))
  )
  cases <- case_table(c("source", "message"),
    list("zero bytes", constant(0), "the random byte source looks broken"),
    list("0xff bytes", constant(255), "the random byte source looks broken"),
    list("too few bytes", function(n) raw(max(0, n - 1)), "returned a raw vector of length"),
    list("integers", function(n) seq_len(n) %% 256L, "returned an integer vector of length"),
    list("NULL", function(n) NULL, "returned NULL instead of")
  )
  for (case in cases) for (name in names(calls)) {
    expect_error(Quorvantis:::with_byte_source(case$source, eval(calls[[name]])), case$message,
                 fixed = TRUE, label = paste(case$label, name))
  }
  # a short read of the device is reported as such, not as a missing device
  short <- tempfile()
  writeBin(as.raw(1:3), short)
  expect_error(Quorvantis:::secure_bytes(10, device = short), "gave 3 of 10 bytes", fixed = TRUE)
  unlink(short)
})

test_that("a call's bytes are read in blocks, each byte used once, in order", {
  skip_if_compiled_only()
  used <- 0
  counting <- function(n) {
    out <- as.raw((used + seq_len(n) - 1) %% 251)
    used <<- used + n
    out
  }
  sizes <- c(3, 4090, 10, 5000, 2^20 + 5, 7, 9000)
  got <- Quorvantis:::with_byte_source(counting, {
    read <- Quorvantis:::block_reader()
    unlist(lapply(sizes, read))
  })
  expect_identical(got, as.raw((seq_len(sum(sizes)) - 1) %% 251))
})

