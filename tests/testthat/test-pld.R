# Privacy loss distribution accounting, checked against closed forms worked
# long-hand here and against published figures.

pld_eps <- function(...) Quorvantis:::pld_epsilon(...)
# the discretised engine itself, also where a closed form would be used
pld_grid_eps <- function(mechanism, sigma, steps, q, delta, tolerance = 0.01) {
  ph <- Quorvantis:::pld_phases(mechanism, sigma, steps, q, "add_remove")
  Quorvantis:::pld_numeric_epsilon(ph, delta, tolerance)
}

# Balle and Wang (2018): `steps` full-batch Gaussian releases at noise
# multiplier sigma are one release at sensitivity D = sqrt(steps).
balle_wang_delta <- function(eps, sigma, steps) {
  D <- sqrt(steps)
  pnorm(-eps * sigma / D + D / (2 * sigma)) - exp(eps) * pnorm(-eps * sigma / D - D / (2 * sigma))
}
balle_wang_eps <- function(sigma, steps, delta) {
  uniroot(function(e) balle_wang_delta(e, sigma, steps) - delta, c(0, 500),
          tol = 1e-12)$root
}

test_that("full-batch Gaussian meets the exact curve from above, within 0.01", {
  skip_if_compiled_only()
  cases <- case_table(c("sigma", "steps", "delta"),
    list("one release", 1, 1, 1e-5),
    list("large noise", 20, 1, 1e-5),
    list("small noise, few steps", 0.5, 10, 1e-5),
    list("many steps", 20, 1e4, 1e-5),
    list("small delta", 2, 100, 1e-10),
    list("tiny delta", 2, 100, 1e-15),
    list("tinier delta, many steps", 20, 1e4, 1e-20),
    list("large delta", 5, 1000, 0.05))
  for (case in cases) {
    exact <- balle_wang_eps(case$sigma, case$steps, case$delta)
    for (eps in c(pld_eps("gaussian", case$sigma, case$steps, 1, case$delta),
                  pld_grid_eps("gaussian", case$sigma, case$steps, 1, case$delta))) {
      expect_gte(eps, exact - 1e-9, label = case$label)
      expect_lte(eps, exact + 0.01, label = case$label)
    }
  }
  # phases of full-batch Gaussian noise add their squared sensitivities
  exact <- balle_wang_eps(1, 10 / 2^2 + 40 / 4^2, 1e-5)
  eps <- pld_eps(rep("gaussian", 2), c(2, 4), c(10, 40), c(1, 1), 1e-5)
  expect_gte(eps, exact - 1e-9)
  expect_lte(eps, exact + 0.01)
})

test_that("Laplace meets its hockey-stick curve from above, within 0.01", {
  skip_if_compiled_only()
  # one release at scale b: delta(eps) = 1 - exp((eps - 1/b) / 2) on [-1/b, 1/b]
  for (b in c(0.5, 1, 4)) {
    for (delta in c(1e-6, 0.01)) {
      exact <- 1 / b + 2 * log1p(-delta)
      eps <- pld_eps("laplace", b, 1, 1, delta)
      expect_gte(eps, exact - 1e-9)
      expect_lte(eps, exact + 0.01)
    }
  }
  # two releases: E[(1 - exp(eps - l(X1) - l(X2)))_+] with X ~ Laplace(1, b),
  # l(x) = (|x| - |x - 1|) / b, integrated piece by piece
  b <- 0.8
  dens <- function(x) exp(-abs(x - 1) / b) / (2 * b)
  loss <- function(x) (abs(x) - abs(x - 1)) / b
  pieces <- list(c(-Inf, 0), c(0, 1), c(1, Inf))
  inner <- function(x1, eps) {
    sapply(x1, function(x) sum(sapply(pieces, function(r) integrate(function(y)
      pmax(0, -expm1(eps - loss(x) - loss(y))) * dens(y), r[1], r[2], rel.tol = 1e-10)$value)))
  }
  delta2 <- function(eps) sum(sapply(pieces, function(r)
    integrate(function(x) inner(x, eps) * dens(x), r[1], r[2], rel.tol = 1e-10)$value))
  exact <- uniroot(function(e) delta2(e) - 1e-3, c(0, 2 / b), tol = 1e-10)$root
  eps <- pld_eps("laplace", b, 2, 1, 1e-3)
  expect_gte(eps, exact - 1e-7)
  expect_lte(eps, exact + 0.01)
})

test_that("a Laplace release and a Gaussian one compose to the exact mixed curve", {
  skip_if_compiled_only()
  # the Gaussian part integrates in closed form: delta(eps) = E[delta_G(eps - l(X))],
  # X ~ Laplace(1, b), l(x) = (|x| - |x - 1|) / b: atoms at -1/b and 1/b, a ramp between
  b <- 1.5
  sigma <- 2
  gauss <- function(e) balle_wang_delta(e, sigma, 1)
  mixed <- function(e) {
    ramp <- integrate(function(x) gauss(e - (2 * x - 1) / b) * exp(-(1 - x) / b) / (2 * b), 0, 1,
                      rel.tol = 1e-12)$value
    exp(-1 / b) / 2 * gauss(e + 1 / b) + ramp + gauss(e - 1 / b) / 2
  }
  for (delta in c(1e-3, 1e-7)) {
    exact <- uniroot(function(e) mixed(e) - delta, c(0, 30), tol = 1e-12)$root
    eps <- pld_eps(c("laplace", "gaussian"), c(b, sigma), c(1, 1), c(1, 1), delta)
    expect_gte(eps, exact - 1e-9)
    expect_lte(eps, exact + 0.01)
  }
})

test_that("one subsampled release meets the amplification curves of both directions", {
  skip_if_compiled_only()
  # removing a row: q delta_base(log(1 + (e^eps - 1) / q)); adding one:
  # (1 - e^eps (1 - q)) delta_base(eps + log q - log(1 - e^eps (1 - q)))
  gauss <- function(s, sigma) pnorm(-s * sigma + 1 / (2 * sigma)) - exp(s) * pnorm(-s * sigma - 1 / (2 * sigma))
  lap <- function(s, b) ifelse(s >= 1 / b, 0, ifelse(s <= -1 / b, 1 - exp(s), 1 - exp((s - 1 / b) / 2)))
  remove <- function(e, q, f) q * f(log(1 + (exp(e) - 1) / q))
  add <- function(e, q, f) {
    a <- 1 - exp(e) * (1 - q)
    ifelse(a <= 0, 0, a * f(e + log(q) - log(pmax(a, 1e-300))))
  }
  cases <- case_table(c("mechanism", "base", "scale", "q", "delta"),
    list("Gaussian", "gaussian", function(s) gauss(s, 1), 1, 0.05, 1e-5),
    list("Gaussian, small noise", "gaussian", function(s) gauss(s, 0.5), 0.5, 0.3, 1e-6),
    list("Gaussian, tiny delta", "gaussian", function(s) gauss(s, 1), 1, 0.05, 1e-12),
    list("Laplace", "laplace", function(s) lap(s, 0.5), 0.5, 0.1, 1e-5))
  for (case in cases) {
    f <- case$base
    solve <- function(dir) {
      g <- function(e) dir(e, case$q, f) - case$delta
      if (g(0) <= 0) 0 else uniroot(g, c(0, 50), tol = 1e-12)$root
    }
    exact <- max(solve(remove), solve(add))
    eps <- pld_eps(case$mechanism, case$scale, 1, case$q, case$delta)
    expect_gte(eps, exact - 1e-9, label = case$label)
    expect_lte(eps, exact + 0.01, label = case$label)
  }
})

test_that("published PLD and PRV figures for DP-SGD are met within 0.011", {
  skip_if_compiled_only()
  # add-or-remove; the public PLD libraries take the worse of both directions
  cases <- case_table(c("sigma", "q", "steps", "delta", "reference", "floor"),
    list("TF Privacy MNIST tutorial (PLD; PRV in [2.3715, 2.3918])",
         1.1, 256 / 60000, 14063, 1e-5, 2.3818, 2.3715),
    list("TF Privacy tests (PLD)", 0.7, 0.01, 120, 1e-5, 2.4612381, -Inf),
    list("Opacus tests (PRV)", 1.5, 0.04, 2250, 1e-5, 6.7773957, -Inf),
    list("TF Privacy statement example (PLD)", 1, 0.0064, 782, 1e-6, 1.199, -Inf))
  for (case in cases) {
    eps <- pld_eps("gaussian", case$sigma, case$steps, case$q, case$delta)
    expect_gte(eps, case$reference - 0.011, label = case$label)
    expect_lte(eps, case$reference + 0.011, label = case$label)
    expect_gte(eps, case$floor, label = case$label)
  }
  # the same run cut into phases is the same run
  eps <- pld_eps(c("gaussian", "gaussian"), c(0.7, 0.7), c(50, 70), c(0.01, 0.01), 1e-5)
  expect_gte(eps, 2.4612381 - 0.011)
  expect_lte(eps, 2.4612381 + 0.011)
})

test_that("replace-one is add-or-remove at twice the sensitivity, or bounded above it", {
  skip_if_compiled_only()
  # full batch: exactly the doubled sensitivity
  exact <- balle_wang_eps(2, 30, 1e-5)   # sigma / 2 for D = 2
  eps <- pld_eps("gaussian", 4, 30, 1, 1e-5, neighbours = "replace_one")
  expect_gte(eps, exact - 1e-9)
  expect_lte(eps, exact + 0.01)
  exact <- 2 / 0.5 + 2 * log1p(-1e-5)
  eps <- pld_eps("laplace", 0.5, 1, 1, 1e-5, neighbours = "replace_one")
  expect_gte(eps, exact - 1e-9)
  expect_lte(eps, exact + 0.01)
  # subsampled: never below add-or-remove, and about twice it at DP-SGD's settings
  ar <- pld_eps("gaussian", 1.1, 14063, 256 / 60000, 1e-5)
  ro <- pld_eps("gaussian", 1.1, 14063, 256 / 60000, 1e-5, neighbours = "replace_one")
  expect_gt(ro, ar)
  expect_lt(ro, 2.5 * ar)
})

test_that("epsilon grows with the steps, finite well past 50", {
  skip_if_compiled_only()
  series <- list(
    gaussian = sapply(10^(0:6), function(t) pld_eps("gaussian", 0.8, t, 0.05, 1e-5, tolerance = 0.05)),
    laplace = sapply(10^(0:5), function(t) pld_eps("laplace", 2, t, 0.1, 1e-6, tolerance = 0.05)))
  for (nm in names(series)) {
    e <- series[[nm]]
    expect_true(all(is.finite(e)), label = nm)
    expect_true(all(diff(e) > 0), label = nm)
    expect_gt(max(e), 50, label = nm)
  }
})

test_that("extreme settings give a bound or Inf, never an error", {
  skip_if_compiled_only()
  cases <- case_table(c("mechanism", "sigma", "q", "steps", "delta"),
    list("small noise, rare rows, many steps", "gaussian", 0.3, 1e-6, 1e7, 1e-12),
    list("huge noise, full batch", "gaussian", 1e6, 1, 1e7, 0.1),
    list("small noise, half batches", "gaussian", 0.3, 0.5, 1e5, 1e-12),
    list("huge noise, rare rows", "gaussian", 1e6, 1e-6, 1e7, 1e-12),
    list("Laplace, small scale, many steps", "laplace", 0.3, 0.01, 1e7, 1e-5),
    list("Laplace, huge scale", "laplace", 1e6, 1, 1e7, 1e-12))
  for (case in cases) {
    eps <- pld_eps(case$mechanism, case$sigma, case$steps, case$q, case$delta)
    expect_true(is.numeric(eps) && length(eps) == 1 && !is.na(eps) && eps >= 0, label = case$label)
  }
  # a delta that even epsilon 0 meets
  expect_identical(pld_eps("gaussian", 1e6, 1, 1e-6, 0.1), 0)
  expect_identical(pld_eps("laplace", 10, 1, 1, 0.5), 0)
  # no noise: the row is revealed exactly when sampled, (0, q)-DP and no better
  for (mechanism in c("gaussian", "laplace")) {
    expect_identical(pld_eps(mechanism, 1e-300, 1, 1e-6, 1e-5), 0, label = mechanism)
    expect_identical(pld_eps(mechanism, 1e-300, 1, 0.5, 1e-5), Inf, label = mechanism)
    expect_identical(pld_eps(mechanism, 1e-300, 1, 0.5, 1e-5, "replace_one"), Inf, label = mechanism)
  }
})

# One step of subsampled replace-one: the pair (1-q) B0 + q B(1) against
# (1-q) B0 + q B(-1), its delta(eps) integrated long-hand.
swap_one_step_eps <- function(q, scale, delta, gauss = TRUE) {
  dens <- if (gauss) function(y, m) dnorm(y, m, scale) else function(y, m) exp(-abs(y - m) / scale) / (2 * scale)
  curve <- function(e) {
    f <- function(y) pmax((1 - q) * dens(y, 0) + q * dens(y, 1) - exp(e) * ((1 - q) * dens(y, 0) + q * dens(y, -1)), 0)
    cuts <- c(-60 * scale - 2, -1, 0, 1, 60 * scale + 2)
    sum(sapply(1:4, function(i) integrate(f, cuts[i], cuts[i + 1], rel.tol = 1e-12, abs.tol = 0)$value))
  }
  uniroot(function(e) curve(e) - delta, c(0, 20), tol = 1e-12)$root
}

test_that("subsampled replace-one meets its exact epsilon from above, within 0.01", {
  skip_if_compiled_only()
  # our reviewers' brackets for the exact figure; one step long-hand
  cases <- case_table(c("mechanism", "sigma", "q", "steps", "low", "high"),
    list("MNIST DP-SGD", "gaussian", 1.1, 256 / 60000, 14063, 4.207, 4.236),
    list("sigma 4, q 0.01", "gaussian", 4, 0.01, 1e4, 1.988, 1.998),
    list("one step", "gaussian", 1, 0.1, 1, swap_one_step_eps(0.1, 1, 1e-5), swap_one_step_eps(0.1, 1, 1e-5)),
    list("one Laplace step", "laplace", 0.5, 0.2, 1, swap_one_step_eps(0.2, 0.5, 1e-5, FALSE),
         swap_one_step_eps(0.2, 0.5, 1e-5, FALSE)))
  expect_equal(cases[[3]]$low, 1.789155, tolerance = 1e-6)
  for (case in cases) {
    eps <- pld_eps(case$mechanism, case$sigma, case$steps, case$q, 1e-5, neighbours = "replace_one")
    expect_gte(eps, case$low - 1e-9, label = case$label)
    expect_lte(eps, case$high + 0.01, label = case$label)
  }
  # group privacy (remove, then add) gave 5.103 on MNIST
  expect_lt(privacy_epsilon(1.1, 14063, 1e-5, 256 / 60000, neighbours = "replace_one"), 4.25)
})

test_that("replace-one phases compose, full batches at twice the sensitivity", {
  skip_if_compiled_only()
  whole <- pld_eps("gaussian", 1, 1000, 0.01, 1e-5, neighbours = "replace_one")
  split <- pld_eps(c("gaussian", "gaussian"), 1, c(300, 700), 0.01, 1e-5, neighbours = "replace_one")
  expect_equal(split, whole, tolerance = 1e-3)
  # a full-batch phase and a subsampled one: more than either, at most their sum
  parts <- c(pld_eps("gaussian", 20, 10, 1, 1e-5, neighbours = "replace_one"),
             pld_eps("laplace", 2, 100, 0.05, 1e-5, neighbours = "replace_one"))
  both <- pld_eps(c("gaussian", "laplace"), c(20, 2), c(10, 100), c(1, 0.05), 1e-5, neighbours = "replace_one")
  expect_gt(both, max(parts))
  expect_lte(both, sum(parts))
})

test_that("at delta 1e-10 DP-SGD meets its exact epsilon, falling with the noise", {
  skip_if_compiled_only()
  # our reviewers' bracket for the exact figure: [2.0943, 2.0949]
  eps <- pld_eps("gaussian", 0.7, 1e5, 2e-4, 1e-10)
  expect_gte(eps, 2.0943)
  expect_lte(eps, 2.0949 + 0.01)
  expect_lt(pld_eps("gaussian", 0.705, 1e5, 2e-4, 1e-10), eps)
  # rounding no longer adds up in delta: at 1e-8 and 1e-10 the same run
  # differs by what the curve does, not by the grid
  expect_lt(pld_eps("gaussian", 0.7, 1e5, 2e-4, 1e-8), eps)
})

# One step of Poisson-subsampled Laplace noise of scale b: removing a row
# compares P = (1-q) Lap(0) + q Lap(1) with Q = Lap(0), adding one Q with P.
# The hockey-stick divergence integrated long-hand; the ratio P / Q grows
# with y, so the integrand is zero up to one crossing point.
laplace_step_delta <- function(eps, q, b, direction) {
  dens <- function(y, m) exp(-abs(y - m) / b) / (2 * b)
  mix <- function(y) (1 - q) * dens(y, 0) + q * dens(y, 1)
  top <- if (direction == "remove") mix else function(y) dens(y, 0)
  bottom <- if (direction == "remove") function(y) dens(y, 0) else mix
  f <- function(y) pmax(top(y) - exp(eps) * bottom(y), 0)
  gap <- function(y) log(top(y)) - log(bottom(y)) - eps
  cross <- if (sign(gap(0)) != sign(gap(1))) uniroot(gap, c(0, 1), tol = 1e-14)$root
  cuts <- sort(c(-60 * b - 1, 0, 1, 60 * b + 2, cross))
  sum(sapply(seq_len(length(cuts) - 1), function(i)
    integrate(f, cuts[i], cuts[i + 1], rel.tol = 1e-12, abs.tol = 0)$value))
}

# The PLD engine's delta in the directions given (the larger one), on its own grid.
pld_delta_in <- function(mechanism, sigma, steps, q, eps, directions) {
  ph <- Quorvantis:::pld_phases(mechanism, sigma, steps, q, "add_remove")
  attr(ph, "min_h") <- Quorvantis:::pld_min_spacing(ph, 1e-12, 0.01)
  h <- Quorvantis:::pld_spacing(ph, 0.01, 1e-12)
  attr(ph, "dirs") <- directions
  vapply(eps, Quorvantis:::pld_delta_reader(ph, h), 0)
}

test_that("one subsampled Laplace step meets its hockey-stick divergence in each direction", {
  skip_if_compiled_only()
  # the grid may err upwards only, by at most 1e-6 of delta (and never past
  # the exact delta at epsilon - 0.01); at epsilon 0 both directions are the
  # total variation distance
  cases <- case_table(c("b", "q"),
    list("eps0 = 2, half batches", 0.5, 0.5),
    list("eps0 = 4, q = 0.2", 0.25, 0.2),
    list("eps0 = 1, q = 0.3", 1, 0.3))
  eps <- c(0, 0.05, 0.2, 0.5, 1)
  for (case in cases) {
    exact <- list()
    for (dir in c("remove", "add")) {
      exact[[dir]] <- vapply(eps, laplace_step_delta, 0, q = case$q, b = case$b, direction = dir)
      looser <- vapply(eps - 0.01, laplace_step_delta, 0, q = case$q, b = case$b, direction = dir)
      got <- pld_delta_in("laplace", case$b, 1, case$q, eps, dir)
      label <- paste(case$label, dir)
      expect_true(all(got >= exact[[dir]] * (1 - 1e-10)), label = label)
      expect_true(all(got <= exact[[dir]] * (1 + 1e-6) & got <= looser), label = label)
    }
    expect_gt(exact$add[3], 0, label = case$label)
    both <- pmax(exact$remove, exact$add)
    got <- privacy_delta(case$b, 1, eps, case$q, mechanism = "laplace")
    expect_true(all(got >= both * (1 - 1e-10) & got <= both * (1 + 1e-6)), label = case$label)
  }
})

test_that("a tilted composition counts the mass above its window", {
  skip_if_compiled_only()
  # Full-batch Gaussian: the composed loss is N(mu^2 / 2, mu^2), and delta
  # is Balle and Wang's, here in logs so that 1e-50 keeps its digits.  The
  # grid dominates it at every point of the window, up to its top, where
  # the mass above the window is all there is.
  log_exact <- function(e, mu) {
    a <- pnorm(-e / mu + mu / 2, log.p = TRUE)
    b <- pnorm(-e / mu - mu / 2, log.p = TRUE)
    a + log1p(-exp(e + b - a))
  }
  cases <- case_table(c("sigma", "steps", "lambda"),
    list("four steps, tilt 4", 1, 4, 4), list("sixteen steps, tilt 2", 2, 16, 2),
    list("one step, tilt 8", 1, 1, 8))
  for (case in cases) {
    h <- 0.005
    ph <- Quorvantis:::pld_phases("gaussian", case$sigma, case$steps, 1, "add_remove")
    d <- Quorvantis:::pld_direction(ph, "remove", h, 1e-300, Quorvantis:::pld_budget())
    win <- Quorvantis:::pld_tilted_window(d$rels, case$lambda, h, -30)
    t <- Quorvantis:::pld_tilted(d$rels, case$lambda, h, Quorvantis:::pld_budget(), -30, win)
    v <- Quorvantis:::pld_tilted_delta(t, h)
    got <- d$inf + d$fin * v$delta
    exact <- exp(log_exact(t$x, sqrt(case$steps) / case$sigma))
    n <- length(t$x)
    # at the top the rounding allowance alone is far below the truth
    expect_gt(exact[n], 10 * d$fin * v$err[n], label = case$label)
    expect_true(all(got >= exact * (1 - 1e-9)), label = case$label)
  }
})

test_that("tiny deltas meet the exact curve from above, within the grid's 0.01", {
  skip_if_compiled_only()
  # Full-batch Gaussian through the engine (privacy_delta() itself solves
  # the closed form there): down to 1e-60, never below the exact delta nor
  # above the exact delta at epsilon - 0.01
  exact <- function(e, mu) {
    a <- pnorm(-e / mu + mu / 2, log.p = TRUE)
    b <- pnorm(-e / mu - mu / 2, log.p = TRUE)
    exp(a + log1p(-exp(e + b - a)))
  }
  for (case in case_table(c("sigma", "steps", "eps"),
                          list("one release", 1, 1, c(3, 8, 12, 16)),
                          list("100 releases", 2, 100, c(20, 50, 80)))) {
    mu <- sqrt(case$steps) / case$sigma
    got <- pld_delta_in("gaussian", case$sigma, case$steps, 1, case$eps, "remove")
    expect_lt(min(exact(case$eps, mu)), 1e-40, label = case$label)
    expect_true(all(got >= exact(case$eps, mu) * (1 - 1e-9)), label = case$label)
    expect_true(all(got <= exact(case$eps - 0.01, mu)), label = case$label)
  }
  # the MNIST run at 5.683944: exact delta 9.59e-21, and 1.09e-20 at
  # epsilon - 0.01 (an independent accountant's figures)
  d <- privacy_delta(1.1, 14063, 5.683944, 256 / 60000)
  expect_gte(d, 9.59e-21)
  expect_lte(d, 1.09e-20)
})

test_that("each epsilon's delta is its own, whatever else is asked", {
  skip_if_compiled_only()
  pd <- function(case, eps) {
    Quorvantis:::pld_delta(case$mechanism, case$sigma, case$steps, case$q, eps, case$neighbours)
  }
  cases <- case_table(c("mechanism", "sigma", "steps", "q", "neighbours", "eps"),
    list("replace-one, delta near 1", "gaussian", 0.8, 1000, 0.05, "replace_one", c(0, 1, 2, 3, 5, 8)),
    list("MNIST run, down to tiny delta", "gaussian", 1.1, 14063, 256 / 60000, "add_remove", c(0.05, 1, 3, 6, 9)),
    list("Laplace, two phases", c("laplace", "gaussian"), c(2, 1), c(50, 20), c(0.1, 0.02),
         "add_remove", c(0.5, 2, 4)))
  for (case in cases) {
    alone <- vapply(case$eps, function(e) pd(case, e), 0)
    expect_identical(pd(case, case$eps), alone, label = case$label)
    # reversed, then each twice more
    expect_identical(pd(case, c(rev(case$eps), case$eps, case$eps)), c(rev(alone), alone, alone),
                     label = case$label)
    expect_true(all(diff(alone) <= 0), label = case$label)
  }
  # where one budget served the whole vector, the ninth entry on got 1
  expect_identical(privacy_delta(0.8, 1000, rep(3, 12), 0.05, neighbours = "replace_one"),
                   rep(privacy_delta(0.8, 1000, 3, 0.05, neighbours = "replace_one"), 12))
  e <- seq(0, 1, by = 0.05)
  expect_identical(privacy_delta(0.7, 1e5, e, 2e-4)[21], privacy_delta(0.7, 1e5, 1, 2e-4))
})

# k-fold composition of epsilon-DP, exactly (Kairouz, Oh and Viswanath 2015,
# Theorem 3.3): delta(e') = sum_i C(k, i) [e^(e (k - i)) - e^e' e^(e i)]_+ / (1 + e^e)^k,
# in logs, solved for e'.
kov_delta <- function(e1, e, k) {
  i <- 0:k
  lt <- lchoose(k, i) - k * log1p(exp(e))
  a <- lt + e * (k - i)
  b <- lt + e1 + e * i
  sum(ifelse(a > b, exp(a) * -expm1(b - a), 0))
}
kov_eps <- function(e, k, delta) {
  if (kov_delta(0, e, k) <= delta) return(0)
  uniroot(function(x) kov_delta(x, e, k) - delta, c(0, k * e), tol = 1e-13)$root
}

test_that("pure releases compose as Kairouz, Oh and Viswanath's exact formula, from above within 0.01", {
  skip_if_compiled_only()
  cases <- case_table(c("epsilon", "k", "delta"),
    list("one release", 0.5, 1, 1e-6),
    list("ten small", 0.1, 10, 1e-6),
    list("a hundred small", 0.1, 100, 1e-6),
    list("a thousand tiny", 0.01, 1000, 1e-6),
    list("small delta", 0.25, 50, 1e-9),
    list("large epsilon", 1, 20, 1e-5),
    list("large delta", 0.3, 30, 0.01))
  for (case in cases) {
    exact <- kov_eps(case$epsilon, case$k, case$delta)
    # through the front end (capped by basic composition) and the grid alone
    for (eps in c(pld_eps("pure", 1 / case$epsilon, case$k, 1, case$delta),
                  pld_grid_eps("pure", 1 / case$epsilon, case$k, 1, case$delta))) {
      expect_gte(eps, exact - 1e-9, label = case$label)
      expect_lte(eps, exact + 0.01, label = case$label)
    }
    expect_lt(exact, case$k * case$epsilon, label = case$label)
  }
  # one release's delta at every epsilon, on the grid and off it: at least
  # randomised response's (e^e - e^e') / (1 + e^e)
  at <- seq(-0.3, 0.7, by = 0.013)
  rr <- pmax(0, (exp(0.6) - exp(at)) / (1 + exp(0.6)))
  d <- Quorvantis:::pld_delta("pure", 1 / 0.6, 1, 1, at)
  expect_true(all(d >= rr - 1e-12))
  expect_lte(max(d - rr), 0.01)
})

test_that("pure releases of several epsilons, and with Gaussian noise, compose to the exact curves", {
  skip_if_compiled_only()
  # the loss of randomised response at e: +e with probability e^e / (1 + e^e)
  atoms <- function(e) list(loss = c(e, -e), p = c(exp(e), 1) / (1 + exp(e)))
  compose <- function(a, b) {
    g <- expand.grid(i = seq_along(a$loss), j = seq_along(b$loss))
    # equal losses merged
    key <- round(a$loss[g$i] + b$loss[g$j], 12)
    p <- tapply(a$p[g$i] * b$p[g$j], key, sum)
    list(loss = as.numeric(names(p)), p = as.numeric(p))
  }
  # three at 0.3 and two at 0.7, enumerated
  pld <- Reduce(compose, lapply(c(0.3, 0.3, 0.3, 0.7, 0.7), atoms))
  delta_of <- function(e) sum(pld$p * pmax(0, -expm1(e - pld$loss)))
  exact <- uniroot(function(e) delta_of(e) - 1e-3, c(0, 2.3), tol = 1e-13)$root
  eps <- pld_eps(c("pure", "pure"), 1 / c(0.3, 0.7), c(3, 2), c(1, 1), 1e-3)
  expect_gte(eps, exact - 1e-9)
  expect_lte(eps, exact + 0.01)
  # with one Gaussian release at sigma: E over the atoms of the Gaussian
  # curve at e - L.  Epsilons off a common grid with little Gaussian noise
  # at small delta put the answer on the largest atoms.
  cases <- case_table(c("epsilon", "steps", "sigma", "delta"),
    list("five at 0.2, sigma 3", 0.2, 5, 3, 1e-5),
    list("five at 0.2, sigma 3, small delta", 0.2, 5, 3, 1e-9),
    list("incommensurate, little noise", c(0.8381083, 1.5928916), c(19, 1), 1e4, 2.9e-9),
    list("incommensurate, some noise", c(0.0696865, 0.1686284), c(6, 4), 363.6, 7.9e-7))
  for (case in cases) {
    pure <- Reduce(compose, lapply(rep(case$epsilon, case$steps), atoms))
    mixed <- function(e) sum(pure$p * balle_wang_delta(e - pure$loss, case$sigma, 1))
    exact <- uniroot(function(e) mixed(e) - case$delta, c(0, 30), tol = 1e-13)$root
    eps <- pld_eps(c("pure", "pure", "gaussian")[c(seq_along(case$epsilon), 3)],
                   c(1 / case$epsilon, case$sigma), c(case$steps, 1), 1, case$delta)
    expect_gte(eps, exact - 1e-9, label = case$label)
    expect_lte(eps, exact + 0.01, label = case$label)
    if (length(case$epsilon) == 1) {
      expect_gt(eps, max(kov_eps(case$epsilon, case$steps, case$delta), balle_wang_eps(case$sigma, 1, case$delta)),
                label = case$label)
    }
  }
})

test_that("a pure release's epsilon is its relation's own, beside any replace-one phase", {
  skip_if_compiled_only()
  # never doubled: replace-one composes pure releases as add-or-remove does
  expect_identical(pld_eps("pure", 1 / 0.2, 40, 1, 1e-6, neighbours = "replace_one"),
                   pld_eps("pure", 1 / 0.2, 40, 1, 1e-6))
  # with a subsampled replace-one run (the swap pair): above each alone, and
  # no more than the pure ones' basic composition on top
  sgd <- pld_eps("gaussian", 1, 500, 0.01, 1e-6, neighbours = "replace_one")
  pure <- pld_eps("pure", 1 / 0.2, 5, 1, 1e-6)
  both <- pld_eps(c("gaussian", "pure"), c(1, 1 / 0.2), c(500, 5), c(0.01, 1), 1e-6, neighbours = "replace_one")
  expect_gt(both, max(sgd, pure))
  expect_lt(both, sgd + 5 * 0.2)
  # a pure phase is full batch
  expect_error(pld_eps("pure", 1 / 0.2, 5, 0.5, 1e-6), "full batch")
})
