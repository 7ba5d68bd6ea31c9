# Privacy loss distributions (PLD): tight accounting of composed Gaussian and
# Laplace releases, full batch or Poisson-subsampled, in phases, and of pure
# epsilon-DP releases of any kind.
#
# The guarantee.  pld_epsilon() returns an epsilon such that the composed
# mechanism is (epsilon, delta)-DP for the neighbouring relation asked for.
# Every approximation below errs towards a larger epsilon, so the result is
# never below the exact epsilon of the pairs used; it is at most
# `tolerance` (0.01 by default) above the exact value wherever the composed
# epsilon is below 100 and the tilted composition fits the grid's cap
# (measured against the exact Gaussian curve down to delta = 1e-20, closed
# forms, published figures and grids six times finer); above that the grid
# is capped in size and the error, still upwards, stayed below 0.05% of
# epsilon.

# How, and which way each step errs:
# - One release is its hockey-stick curve delta(eps) in closed form: the
#   Gaussian curve of Balle and Wang (2018), the Laplace curve, and for
#   Poisson subsampling at rate q the pairs that dominate each direction
#   (Zhu, Dong and Wang 2022): removing a row compares (1-q) P0 + q P1 with
#   P0, adding one compares P0 with (1-q) P0 + q P1.
# - That curve is discretised on a grid of losses k * h by connecting the
#   dots (Doroshenko, Ghazi, Kamath, Kumar and Manurangsi 2022): the grid
#   distribution whose delta(eps) is the chord of the true convex curve (in
#   exp(eps)) between grid points, never below it, so its pair dominates the
#   true one.  Loss above the top of the grid counts as infinite (it goes to
#   delta whole); loss below the bottom is raised onto it.
# - Composition: each phase's release is tilted by exp(lambda L) (lambda
#   from the Chernoff bound at the target, so that the tilted composition is
#   centred where the target lives), transformed once by stats::fft, raised
#   to its number of steps and transformed back (Koskela, Jalko and Honkela
#   2020; Gopi, Lee and Wutschitz 2021 compose by FFT too).  Untilting gives
#   the composed masses with relative precision around the target, however
#   small delta is; nothing is clamped into delta.  The window's wrap-around
#   only adds mass where it matters, the mass above the window is bounded by
#   Chernoff and added, and the transforms' rounding is bounded and added
#   (pld_tilted()).  Past the size cap the Chernoff bound itself answers.
# - Add-or-remove: both directions are composed and the larger epsilon is
#   returned, as the public PLD accountants do.  Full-batch Gaussian phases
#   alone compose into one Gaussian release: the exact curve is solved.
# - Replace-one at full batch is add-or-remove at twice the sensitivity
#   (exact).  Subsampled, one step is dominated by the pair
#   (1-q) B0 + q B(+1) against (1-q) B0 + q B(-1) (see ?privacy_epsilon:
#   through B0, remove then add bounds every pair, and this one attains the
#   bound at a common half-line), which is symmetric: one direction, exact.
# - A pure phase ("pure", noise_multiplier 1 / epsilon) is any epsilon-DP
#   release, for whatever relation is accounted: every epsilon-DP pair is a
#   post-processing of randomised response (Kairouz, Oh and Viswanath 2015;
#   Murtagh and Vadhan 2016), whose loss is +epsilon with probability
#   e^epsilon / (1 + e^epsilon) and -epsilon otherwise, in both directions.
#   Its curve is discretised as the others are, so its grid pair dominates.
#   An atom between grid points is split between them, which may cost up
#   to a spacing a step where the largest losses decide the answer: so the
#   grid is laid to hold the atoms when the pure epsilons share a unit
#   (pure_spacing()), and otherwise basic composition of their sum with the
#   rest's PLD epsilon caps the answer.  Its epsilon is the relation's own:
#   it is never doubled for replace-one.
# - Laplace and pure releases alone are also capped by their pure-DP sum,
#   which holds at any delta.
# - delta at many epsilons: the grid is built once; each epsilon's tilt is
#   the best on a fixed grid of tilts, and its window at least as deep as
#   its Chernoff bound asks, so that epsilons near each other share their
#   compositions while each answer is fixed by its own epsilon.  The tails
#   cut from the releases go to delta whole; they are cut further out where
#   that mass would be more than a thousandth of the answer.
# The grid spacing h comes from the tolerance and the spread of the composed
# loss, and is halved until the grid 2h agrees with h to within the
# tolerance (the error falls as h^2, so h's error is a third of the gap).

pld_epsilon <- function(mechanism, noise_multiplier, steps, sample_rate, delta,
                        neighbours = "add_remove", tolerance = 0.01, check = TRUE, first = NULL,
                        flag = FALSE, work = NULL) {
  ph <- pld_phases(mechanism, noise_multiplier, steps, sample_rate, neighbours)
  if (all(ph$gauss & ph$q == 1)) {
    return(gaussian_exact_epsilon(sqrt(sum(ph$steps * ph$par^2)), delta))
  }
  eps <- pld_numeric_epsilon(ph, delta, tolerance, check, first, work)
  out <- min(eps, pld_pure_epsilon(ph))
  # pure epsilons off one grid, beside other noise: their atoms may cost up
  # to a spacing a step where the largest losses decide, so basic
  # composition of their sum with the rest caps it
  mixed <- any(ph$pure) && any(!ph$pure)
  if (mixed && is.na(pure_unit(ph))) {
    rest <- !ph$pure
    pure_sum <- sum(ph$steps[ph$pure] * ph$par[ph$pure])
    out <- min(out, pure_sum + pld_epsilon(ifelse(ph$gauss, "gaussian", "laplace")[rest], ph$sigma[rest],
                                           ph$steps[rest], ph$q[rest], delta, neighbours, tolerance, check,
                                           work = work))
  }
  # `flag`: mark an answer that is the Chernoff bound (or none), see pld_needs_rdp()
  if (flag && isTRUE(attr(eps, "loose"))) attr(out, "loose") <- TRUE
  out
}

# Laplace alone is pure DP: each release's loss is at most
# log(1 + q (exp(eps0) - 1)) (the larger direction), and for subsampled
# replace-one log((1 - q + q exp(eps0)) / (1 - q + q exp(-eps0))); a pure
# phase's is its epsilon.  Their sum holds at every delta, and caps the PLD
# answer where delta is too small for it.
pld_pure_epsilon <- function(ph) {
  if (any(ph$gauss)) return(Inf)
  e0 <- ph$par
  q <- ph$q
  step <- if (identical(attr(ph, "dirs"), "swap")) {
    log1p(q * expm1(e0)) - log1p(q * expm1(-e0))
  } else {
    log1p(q * expm1(e0))
  }
  step[ph$pure] <- e0[ph$pure]
  sum(ph$steps * step)
}

pld_delta <- function(mechanism, noise_multiplier, steps, sample_rate, epsilon,
                      neighbours = "add_remove", tolerance = 0.01) {
  ph <- pld_phases(mechanism, noise_multiplier, steps, sample_rate, neighbours)
  if (all(ph$gauss & ph$q == 1)) {
    return(gaussian_exact_delta(epsilon, sqrt(sum(ph$steps * ph$par^2))))
  }
  attr(ph, "min_h") <- pld_min_spacing(ph, 1e-12, tolerance)
  h <- pld_spacing(ph, tolerance, 1e-12)
  read <- pld_delta_reader(ph, h)
  out <- numeric(length(epsilon))
  # in order, so that neighbouring epsilons meet the compositions they share
  for (i in order(epsilon)) out[i] <- read(epsilon[i])
  out[epsilon >= pld_pure_epsilon(ph)] <- 0
  pmin(out, 1)
}

# The mass cut from each release's tails, over 4 * steps, at each level: a
# level deeper is made where the mass so sent to infinite loss is more than
# a thousandth of the answer (at tiny delta).
pld_delta_tails <- 10^-c(15, 30, 60, 120, 240)

# delta(eps) for one phase table and grid, as a function of eps alone.  The
# releases of each tail level, their cgf and the last few tilted
# compositions are kept and shared, but what an answer reads is fixed by
# its eps (its tilt lies on a fixed grid, see pld_grid_tilt()), and each
# answer spends a budget of its own, as if it were the only one: no answer
# depends on the others asked for.
pld_delta_reader <- function(ph, h) {
  levels <- list()
  store <- new.env(parent = emptyenv())
  store$keys <- character()
  store$items <- list()
  level <- function(k) {
    if (k > length(levels)) {
      tail <- pld_delta_tails[k] / (4 * sum(ph$steps))
      levels[[k]] <<- lapply(attr(ph, "dirs"), function(dir) {
        d <- pld_direction(ph, dir, h, tail, NULL)
        d$key <- paste(dir, k)
        d$cgf <- new.env(parent = emptyenv())
        d$cgf$at <- rep(NA_real_, length(pld_tilt_grid))
        d
      })
    }
    levels[[k]]
  }
  function(eps) {
    # start where the mass cut is far below the Chernoff bound at eps
    bound <- max(vapply(level(1), function(d) {
      if (d$fin == 0 || eps >= d$top) -Inf else pld_grid_tilt(d, eps)$bound
    }, 0))
    start <- which(pld_delta_tails <= 1e-6 * exp(bound))[1]
    if (is.na(start)) start <- length(pld_delta_tails)
    best <- 1
    inf_before <- Inf
    for (k in start:length(pld_delta_tails)) {
      dirs <- level(k)
      work <- pld_budget()
      a <- max(vapply(dirs, pld_direction_delta, 0, eps = eps, h = h, work = work, store = store))
      best <- min(best, a)
      inf <- max(vapply(dirs, function(d) d$inf, 0))
      # the tails cost little, or cutting further out does not help
      if (inf <= 1e-3 * a || inf >= inf_before) break
      inf_before <- inf
    }
    best
  }
}

# One row per phase.  `par` is the sensitivity over the noise: mu = D / sigma
# for Gaussian noise, eps0 = D / b for Laplace, epsilon for a pure phase.
# Replace-one at full batch is twice the sensitivity; subsampled it is the
# pair of swap_delta(), whose full-batch phases double the sensitivity
# there.  A pure phase is full batch, its epsilon already the relation's.
pld_phases <- function(mechanism, noise_multiplier, steps, sample_rate, neighbours) {
  n <- max(length(mechanism), length(noise_multiplier), length(steps), length(sample_rate))
  ph <- data.frame(gauss = rep_len(mechanism, n) == "gaussian",
                   pure = rep_len(mechanism, n) == "pure",
                   sigma = rep_len(as.numeric(noise_multiplier), n),
                   steps = rep_len(as.numeric(steps), n),
                   q = rep_len(as.numeric(sample_rate), n))
  if (any(ph$pure & ph$q != 1)) stop("a pure phase is full batch", call. = FALSE)
  replace <- identical(neighbours, "replace_one")
  full <- all(ph$q == 1)
  sens <- if (replace && full) 2 else 1
  ph$par <- ifelse(ph$pure, 1, sens) / ph$sigma
  # beyond this the sampled row is as good as revealed: count it so (the
  # pair of disjoint distributions dominates every pair), avoiding overflow
  ph$par[!(ph$par <= 1e4)] <- Inf
  attr(ph, "dirs") <- if (full) "remove" else if (replace) "swap" else c("remove", "add")
  ph
}

# ---- Full-batch Gaussian: exact curve ------------------------------------

gaussian_exact_delta <- function(eps, mu) {
  a <- stats::pnorm(eps / mu - mu / 2, lower.tail = FALSE, log.p = TRUE)
  b <- eps + stats::pnorm(eps / mu + mu / 2, lower.tail = FALSE, log.p = TRUE)
  out <- exp(a) * -expm1(b - a)
  out[!is.finite(a) | a == -Inf] <- 0
  out[is.nan(out)] <- 0
  pmax(out, 0)
}

# Smallest eps with delta(eps) <= delta by bisection; the upper end is kept,
# so the answer is never below the exact one.
gaussian_exact_epsilon <- function(mu, delta) {
  if (!is.finite(mu)) return(Inf)
  if (gaussian_exact_delta(0, mu) <= delta) return(0)
  hi <- mu * mu / 2 + mu * stats::qnorm(delta, lower.tail = FALSE) + 1
  for (i in 1:200) {
    if (!is.finite(hi)) return(Inf)
    if (gaussian_exact_delta(hi, mu) <= delta) break
    hi <- 2 * hi
  }
  lo <- 0
  for (i in 1:200) {
    mid <- (lo + hi) / 2
    if (mid <= lo || mid >= hi || hi - lo <= 1e-12 * hi) break
    if (gaussian_exact_delta(mid, mu) <= delta) hi <- mid else lo <- mid
  }
  hi
}

# ---- One release ----------------------------------------------------------

# Hockey-stick curve of the base pair P1 vs P0 (symmetric, so also P0 vs P1).
base_delta <- function(s, gauss, par) {
  if (!is.finite(par)) return(rep(1, length(s)))
  if (gauss) return(gaussian_exact_delta(s, par))
  out <- -expm1((s - par) / 2)
  out[s <= -par] <- -expm1(s[s <= -par])
  out[s >= par] <- 0
  out
}

# log((1 - q) + q exp(s)): the loss of the remove direction at base loss s.
mix_loss <- function(s, q) {
  if (q == 1) return(s)
  a <- log(q) + s
  b <- log1p(-q)
  m <- pmax(a, b)
  m + log(exp(a - m) + exp(b - m))
}

# delta(eps) of one subsampled release in one direction.
direction_delta <- function(eps, direction, q, gauss, par) {
  if (direction == "swap") return(pmin(pmax(swap_delta(eps, q, gauss, par), 0), 1))
  if (q == 1) return(base_delta(eps, gauss, par))
  out <- numeric(length(eps))
  if (direction == "remove") {
    low <- eps <= log1p(-q)
    out[low] <- -expm1(eps[low])
    e <- eps[!low]
    s <- ifelse(e > 0, e - log(q) + log1p(-(1 - q) * exp(-e)), log1p(expm1(e) / q))
    out[!low] <- q * base_delta(s, gauss, par)
  } else {
    t <- eps + log1p(-q)
    in_range <- t < 0
    e <- eps[in_range]
    pre <- -expm1(t[in_range])
    s <- e + log(q) - log(pre)
    out[in_range] <- pre * base_delta(s, gauss, par)
  }
  pmin(pmax(out, 0), 1)
}

# Replace-one under Poisson subsampling, one step: the pair
# P = (1-q) B0 + q B(+1) against Q = (1-q) B0 + q B(-1), B the base noise.
# Its loss is monotone in the output y, so delta(eps) is the half-line
# {y > y*} with loss(y*) = eps.
swap_delta <- function(eps, q, gauss, par) {
  if (q == 1) return(base_delta(eps, gauss, 2 * par))
  # no noise: the pair differs only when the row is sampled, then wholly
  if (!is.finite(par)) return(pmin(q + (1 - q) * pmax(0, -expm1(eps)), 1))
  if (gauss) swap_delta_gauss(eps, q, par) else swap_delta_laplace(eps, q, par)
}

# Gaussian, z = y / sigma, par = 1 / sigma: with a = exp(z par), the loss is
# eps where q c a^2 - (1 - q)(e^eps - 1) a - q c e^eps = 0, c = exp(-par^2 / 2).
swap_delta_gauss <- function(eps, q, par) {
  lq <- log(q)
  l1q <- log1p(-q)
  # log |(1 - q)(e^eps - 1)| and log(2 q c e^(eps / 2))
  lb <- l1q + pmax(eps, 0) + log(-expm1(-abs(eps)))
  lb[eps == 0] <- -Inf
  lr <- log(2) + lq - par^2 / 2 + eps / 2
  # log sqrt(B^2 + R^2)
  m <- pmax(lb, lr)
  lroot <- m + 0.5 * log1p(exp(-2 * abs(lb - lr)))
  lroot[!is.finite(m)] <- m[!is.finite(m)]
  log_a <- ifelse(eps >= 0,
                  # a = (B + root) / (2 q c)
                  pmax(lb, lroot) + log1p(exp(-abs(lb - lroot))) - (log(2) + lq - par^2 / 2),
                  # a = 2 q c e^eps / (|B| + root)
                  log(2) + lq - par^2 / 2 + eps - (pmax(lb, lroot) + log1p(exp(-abs(lb - lroot)))))
  z <- log_a / par
  # delta = q [S(z - par) - e^eps S(z + par)] - (1 - q)(e^eps - 1) S(z), S the normal tail
  ls <- function(x) stats::pnorm(x, lower.tail = FALSE, log.p = TRUE)
  t1 <- lq + ls(z - par)
  t2 <- lq + eps + ls(z + par)
  t3 <- lb + ls(z)     # its sign is that of eps
  pos <- ifelse(eps < 0, log_sum2(t1, t3), t1)
  neg <- ifelse(eps < 0, t2, log_sum2(t2, t3))
  out <- exp(pos) * -expm1(pmin(neg - pos, 0))
  out[neg >= pos] <- 0
  out
}

log_sum2 <- function(a, b) {
  m <- pmax(a, b)
  out <- m + log1p(exp(-abs(a - b)))
  out[m == -Inf] <- -Inf
  out
}

# Laplace of scale 1 / par: the loss runs from -E to E, E the pure bound,
# through 0 at y = 0; y* in (0, 1) for eps > 0 and in (-1, 0) below.
swap_delta_laplace <- function(eps, q, par) {
  low <- mix_loss(-par, q)
  top <- mix_loss(par, q) - low
  out <- numeric(length(eps))
  out[eps <= -top] <- -expm1(eps[eps <= -top])
  mid <- abs(eps) < top
  e <- eps[mid]
  # mix_loss(s, q) = m  <=>  s = log((e^m - (1 - q)) / q)
  inv <- function(m) log(-expm1(log1p(-q) - m)) + m - log(q)
  up <- e >= 0
  y <- numeric(length(e))
  y[up] <- (inv(e[up] + low) / par + 1) / 2
  y[!up] <- -(inv(low - e[!up]) / par + 1) / 2
  # P(Lap(0, 1 / par) > t), and its log
  tail <- function(t) ifelse(t >= 0, exp(-abs(t) * par) / 2, 1 - exp(-abs(t) * par) / 2)
  log_tail <- function(t) {
    out <- -abs(t) * par - log(2)
    neg <- t < 0
    out[neg] <- log1p(-exp(t[neg] * par) / 2)
    out
  }
  p <- (1 - q) * tail(y) + q * tail(y - 1)   # at least q / 2
  # e^eps r in logs: at little noise e^eps overflows where r underflows
  log_r <- log_sum2(log1p(-q) + log_tail(y), log(q) + log_tail(y + 1))
  out[mid] <- pmax(p - exp(e + log_r), 0)
  out
}

# Loss range of the swap pair: the loss is monotone in y, so the release's
# own quantiles bound it (Gaussian), or it is within the pure bound (Laplace).
swap_range <- function(q, gauss, par, tail) {
  if (!gauss) {
    top <- mix_loss(par, q) - mix_loss(-par, q)
    return(c(-top, top))
  }
  c <- stats::qnorm(tail, lower.tail = FALSE)
  z <- c(-c, par + c)
  mix_loss(z * par - par^2 / 2, q) - mix_loss(-z * par - par^2 / 2, q)
}

# Loss range outside which a release has probability below `tail`.
direction_range <- function(direction, q, gauss, par, tail) {
  if (direction == "swap" && q == 1) return(direction_range("remove", 1, gauss, 2 * par, tail))
  if (!is.finite(par)) {
    # the finite losses are log(1 - q) (remove) and -log(1 - q) (add)
    if (q == 1 || direction == "swap") return(c(-1, 1))
    return(if (direction == "remove") log1p(-q) + c(0, 1) else -log1p(-q) - c(1, 0))
  }
  if (direction == "swap") return(swap_range(q, gauss, par, tail))
  if (gauss) {
    c <- stats::qnorm(tail, lower.tail = FALSE)
    s0 <- -par * par / 2 + c(-1, 1) * c * par   # base loss under P0
    s1 <- par * par / 2 + c(-1, 1) * c * par    # and under P1
    s <- if (direction == "add") s0 else c(s0[1], s1[2])
  } else {
    s <- c(-par, par)
  }
  if (direction == "remove") mix_loss(s, q) else rev(-mix_loss(s, q))
}

# Randomised response at epsilon e, the pair every e-DP pair is a
# post-processing of: loss +e with probability e^e / (1 + e^e), -e otherwise,
# so delta(s) = (e^e - e^s) / (1 + e^e) on [-e, e), 1 - e^s below.
rr_delta <- function(s, e) {
  out <- -expm1(s - e) / (1 + exp(-e))
  out[s < -e] <- -expm1(s[s < -e])
  out[s >= e] <- 0
  out
}

# The loss range of one release in one direction (see direction_range()).
release_range <- function(direction, q, gauss, par, tail, pure = FALSE) {
  if (pure && is.finite(par)) return(c(-par, par))
  if (pure) return(direction_range("remove", 1, FALSE, par, tail))
  direction_range(direction, q, gauss, par, tail)
}

# Connect-the-dots: masses on k * h, k = lo, ..., lo + length(p) - 1, whose
# delta(eps) is the chord of the true curve between grid points.  The curve
# is convex in exp(eps), so the chord lies above it and the grid pair
# dominates the release's, atoms (randomised response) included.
pld_release <- function(direction, q, gauss, par, h, tail, pure = FALSE) {
  r <- release_range(direction, q, gauss, par, tail, pure)
  i0 <- floor(r[1] / h)
  i1 <- max(ceiling(r[2] / h), i0 + 2)
  s <- (i0:i1) * h
  d <- if (!pure) {
    direction_delta(s, direction, q, gauss, par)
  } else if (is.finite(par)) {
    rr_delta(s, par)
  } else {
    rep(1, length(s))   # no privacy: all of it at infinite loss
  }
  d <- rev(cummax(rev(d)))   # non-increasing despite rounding, rounded up
  m <- length(d)
  shrink <- exp(-h)
  cc <- (d[-m] - d[-1]) / -expm1(-h)
  p <- numeric(m)
  p[1] <- 1 - d[1] - shrink * cc[1]
  if (m > 2) p[2:(m - 1)] <- cc[-(m - 1)] - shrink * cc[-1]
  p[m] <- cc[m - 1]
  list(lo = i0, p = pmax(p, 0), inf = d[m])
}

# ---- Composition ----------------------------------------------------------

# Each PLD carries its cumulant generating function on a fixed set of
# orders, log E[exp(lambda L)] over its finite part, for Chernoff bounds on
# its tails (the grid spacing's range, pld_min_spacing()).
pld_lambdas <- c(-rev(2^seq(-10, 20, by = 1.5)), 2^seq(-10, 20, by = 1.5))

pld_cgf <- function(x, h) {
  keep <- x$p > 0
  loss <- ((x$lo + seq_along(x$p) - 1) * h)[keep]
  pld_cgf_total(list(list(lp = log(x$p[keep]), x = loss, steps = 1)), pld_lambdas)
}

# Loss range outside which the mass is at most `tail` on each side, by the
# Chernoff bound P(L >= u) <= exp(K(lambda) - lambda u).
pld_window <- function(cgf, tail) {
  pos <- pld_lambdas > 0
  up <- min((cgf[pos] - log(tail)) / pld_lambdas[pos])
  neg <- pld_lambdas < 0
  low <- max((cgf[neg] - log(tail)) / pld_lambdas[neg])
  c(low, up)
}

# One direction's releases on the grid h: log masses lp on (lo + 0, 1, ...) h
# given a finite loss, `fin` the finite mass and `inf` the mass at infinity.
pld_releases <- function(ph, dir, h, tail) {
  lapply(seq_len(nrow(ph)), function(i) {
    r <- pld_release(dir, ph$q[i], ph$gauss[i], ph$par[i], h, tail, ph$pure[i])
    keep <- which(r$p > 0)
    fin <- sum(r$p)
    if (!length(keep)) return(list(lo = 0, lp = 0, x = 0, fin = 0, inf = 1, steps = ph$steps[i]))
    p <- r$p[keep[1]:keep[length(keep)]]
    lo <- r$lo + keep[1] - 1
    list(lo = lo, lp = log(p / fin), x = (lo + seq_along(p) - 1) * h, fin = fin, inf = r$inf,
         steps = ph$steps[i])
  })
}

# log E exp(lambda L) of the composed finite part, for each lambda.
pld_cgf_total <- function(rels, lambda) {
  out <- 0
  for (r in rels) {
    # each column scaled by its largest term
    m <- vapply(lambda, function(l) max(r$lp + l * r$x), 0)
    v <- r$lp + outer(r$x, lambda) - rep(m, each = length(r$x))
    out <- out + r$steps * (m + log(colSums(exp(v))))
  }
  out
}

# log c(lambda) = log max_u (1 - e^-u) e^(-lambda u): with the cgf,
# delta(eps) <= exp(K(lambda) - lambda eps + log c(lambda)).
chernoff_log_c <- function(lambda) -log1p(lambda) + lambda * (log(lambda) - log1p(lambda))

# The tilt for a target: the lambda minimising the Chernoff bound on
# epsilon at `log_delta`; its tilted mean is near where the target lives,
# and there the composition keeps relative precision.  (A delta's tilt is
# pld_grid_tilt().)
pld_tilt <- function(rels, log_delta) {
  f <- function(u) {
    l <- exp(u)
    (pld_cgf_total(rels, l) + chernoff_log_c(l) - log_delta) / l
  }
  best <- stats::optimize(f, c(-14, 8), tol = 0.01)
  list(lambda = exp(best$minimum), bound = best$objective)
}

# The composition of every release, its steps times, tilted by exp(lambda L):
# one transform per phase raised to its steps, one inverse (the tilted
# distribution is centred near the target, so that rounding there stays
# relative).  The window of grid indices [a, a + n) is pld_tilted_window();
# what falls outside wraps around into it, which only adds mass.  `eta` bounds each entry's rounding error, from the
# transforms' error (2 eps log2(n) of the L2 norm, four times what was
# measured against 120-bit sums) carried through the powers.
pld_tilted <- function(rels, lambda, h, work, log_target, win = NULL) {
  if (is.null(win)) win <- pld_tilted_window(rels, lambda, h, log_target)
  if (is.null(win)) return(NULL)
  n <- win$n
  a <- win$a
  pld_spend(work, n * (length(rels) + 1))
  gamma <- 2 * .Machine$double.eps * log2(n)
  log_mod <- numeric(n)
  phase <- numeric(n)
  log_up <- list()        # log of a bound on each true coefficient's modulus
  err_in <- numeric(length(rels))
  power_err <- numeric(n)
  steps <- 0
  for (i in seq_along(rels)) {
    r <- rels[[i]]
    v <- r$lp + lambda * r$x
    pt <- exp(v - max(v))
    pt <- pt / sum(pt)
    # grid index k goes to k mod n, and so does the composed sum's
    start <- r$lo %% n
    w <- c(numeric(start), pt)
    w <- c(w, numeric((-length(w)) %% n))
    z <- stats::fft(if (length(w) == n) w else rowSums(matrix(w, n)))
    mz <- Mod(z)
    # each coefficient within gamma ||pt||_2 of the true one
    err_in[i] <- gamma * sqrt(sum(pt^2))
    log_up[[i]] <- log(mz + err_in[i])
    lm <- log(mz)
    log_mod <- log_mod + r$steps * lm
    phase <- phase + r$steps * Arg(z)
    power_err <- power_err + r$steps * (pi + pmin(abs(lm), 1e300))
    steps <- steps + r$steps
  }
  zc <- exp(complex(real = log_mod, imaginary = phase))
  c <- Re(stats::fft(zc, inverse = TRUE)) / n
  c <- c[(a + seq_len(n) - 1) %% n + 1]
  # |prod a_i^T_i - prod b_i^T_i| <= sum_i T_i |a_i - b_i| prod_l m_l^T_l / m_i,
  # m the bounds on both; the powers' own rounding is relative,
  # 4 eps sum T_i (pi + |log |z_i||); the inverse adds gamma ||c||_2.
  total_up <- Reduce(`+`, Map(function(lu, r) r$steps * lu, log_up, rels))
  dz <- 4 * .Machine$double.eps * power_err * Mod(zc)
  for (i in seq_along(rels)) {
    dz <- dz + rels[[i]]$steps * err_in[i] * exp(total_up - log_up[[i]])
  }
  eta <- sqrt(sum(dz^2)) / sqrt(n) + gamma * sqrt(sum(c^2))
  list(c = c, x = (a + seq_len(n) - 1) * h, lambda = lambda, k = win$k0, eta = eta,
       # above the window: P(L > top) <= exp(K - lambda top) P~(L > top)
       above = exp(win$k0 - lambda * (a + n - 1) * h + win$log_tail),
       # the transforms' inputs carry relative rounding, compounded over the steps
       rel = .Machine$double.eps * (8 * steps + 2 * sum(vapply(rels, function(r)
         r$steps * (abs(lambda) * max(abs(r$x)) + 1), 0)) + 2 * abs(win$k0)))
}

# The window of a tilted composition: grid indices [a, a + n).  Above it,
# tilted mass past 1e-9 (Chernoff) wraps around; what lands below the
# target costs nothing, what lands above (the tilted mass six spreads past
# the top, far less) only adds.  Below it, the untilted
# mass wraps up by the window's width, shrunk by exp(-lambda width): the
# width is kept above (12 - log target) / lambda.  The window starts six
# spreads below the tilted mean (the target is found within it, or the tilt
# is moved).  NULL past the size cap.
pld_tilted_window <- function(rels, lambda, h, log_target) {
  k0 <- pld_cgf_total(rels, lambda)
  thetas <- c(-rev(2^seq(-3, 9, by = 3)), 2^seq(-3, 9, by = 1.5))
  kt <- pld_cgf_total(rels, lambda + thetas) - k0
  pos <- thetas > 0
  d <- 1e-4 * max(lambda, 1e-3)
  kd <- pld_cgf_total(rels, lambda + c(-d, d)) - k0
  mean <- (kd[2] - kd[1]) / (2 * d)
  sd <- sqrt(max((kd[1] + kd[2]) / d^2, 0))
  tail <- log(1e-9)
  top <- min((kt[pos] - tail) / thetas[pos])
  bottom <- max(max((kt[!pos] - tail) / thetas[!pos]), mean - 6 * sd)
  if (!is.finite(top) || !is.finite(bottom)) return(NULL)
  top <- max(top, bottom + (12 - log_target) / lambda)
  a <- floor(bottom / h) - 2
  n <- max(ceiling(top / h) + 2 - a + 1, 64)
  if (!(n <= pld_max_points)) return(NULL)
  n <- stats::nextn(n)
  if (n > pld_max_points) return(NULL)
  # the tilted tail above the window's top, by Chernoff
  top <- (a + n - 1) * h
  log_tail <- min(0, min(kt[pos] - thetas[pos] * top))
  list(a = a, n = n, k0 = k0, log_tail = log_tail)
}

# The tilt to compose at: the Chernoff optimum, or less where its window is
# wide (a heavy tilted tail) and a smaller tilt's is much narrower.
pld_choose_tilts <- function(rels, lambda, h, log_target) {
  cand <- lambda * c(1, 0.7, 0.5, 0.35)
  wins <- list(pld_tilted_window(rels, cand[1], h, log_target))
  if (!is.null(wins[[1]]) && wins[[1]]$n <= 2^16) return(list(list(lambda = cand[1], win = wins[[1]])))
  for (k in 2:4) wins[k] <- list(pld_tilted_window(rels, cand[k], h, log_target))
  n <- vapply(wins, function(w) if (is.null(w)) Inf else w$n, 0)
  # prefer the largest tilt within twice the narrowest window
  ok <- which(n <= 2 * min(n))
  order <- c(ok, setdiff(seq_along(cand)[is.finite(n)], ok))
  lapply(order, function(k) list(lambda = cand[k], win = wins[[k]]))
}

# For each grid point x_j of a tilted composition, delta(x_j) of the finite
# part raised by every error bound, and the sums the piece (x_{j-1}, x_j]
# needs: there delta(eps) = S_j - e^eps W_j, S_j = sum over k >= j of p_k,
# W_j = sum over k >= j of p_k e^-x_k.  All in logs: log of the scale
# exp(K - lambda x_j) times G sums.
pld_tilted_delta <- function(t, h) {
  n <- length(t$c)
  c <- pmax(t$c, 0)    # negative rounding is within eta, which is added
  r <- exp(-t$lambda * h)
  s <- exp(-(t$lambda + 1) * h)
  rc <- rev(c)
  g <- function(f) rev(as.numeric(stats::filter(rc, f, method = "recursive")))
  gr <- g(r)
  gs <- g(s)
  log_scale <- t$k - t$lambda * t$x
  # sum over k > j of r^(k-j) (1 - e^-(k-j)h), at most; in logs, as the
  # scale may overflow where r underflows
  log_geo <- if (r < 1) {
    min(-t$lambda * h + log(-expm1(-h)) - log1p(-r) - log1p(-s), log(n))
  } else {
    log(n)
  }
  err <- exp(log_scale + log(t$eta) + log_geo)
  body <- exp(log_scale) * pmax(gr - gs, 0)   # sum over k > j of p_k (1 - e^(x_j - x_k))
  body[!(gr > gs)] <- 0
  list(delta = body * (1 + t$rel) + err + t$above, log_scale = log_scale, gr = gr, gs = gs,
       err = err)
}

# Every phase composed in one direction, tilted for a target (epsilon at
# `delta`, or delta at `eps`); the composed mass at infinite loss, the
# finite part's weight and its largest loss come along.
pld_direction <- function(ph, dir, h, tail, work) {
  rels <- pld_releases(ph, dir, h, tail)
  list(rels = rels,
       inf = -expm1(sum(vapply(rels, function(r) r$steps * log1p(-min(r$inf, 1)), 0))),
       fin = exp(sum(vapply(rels, function(r) r$steps * log(r$fin), 0))),
       top = sum(vapply(rels, function(r) r$steps * max(r$x), 0)),
       work = work)
}

# The smallest epsilon with delta(epsilon) <= delta in one direction: tilt at
# the Chernoff optimum, read off the grid, and tilt again (at most a few
# times) if the answer fell outside the window.
pld_direction_epsilon <- function(d, delta, h) {
  target <- (delta - d$inf) / d$fin
  if (!(target > 0)) return(Inf)
  if (d$fin == 0) return(if (d$inf <= delta) 0 else Inf)
  tilt <- pld_tilt(d$rels, log(target))
  if (tilt$bound <= 0) return(0)
  best <- tilt$bound   # the Chernoff bound holds too
  d$work$loose <- TRUE   # until a grid reading is precise
  tries <- pld_choose_tilts(d$rels, tilt$lambda, h, log(target))
  k <- 0
  while (k < min(length(tries), 6)) {
    k <- k + 1
    lambda <- tries[[k]]$lambda
    t <- pld_tilted(d$rels, lambda, h, d$work, log(target), tries[[k]]$win)
    if (is.null(t)) next
    v <- pld_tilted_delta(t, h)
    ok <- which(v$delta <= target)
    if (!length(ok) || ok[1] == 1) {
      if (length(ok) && t$x[1] <= 0) return(0)
      if (length(ok)) best <- min(best, t$x[1])
      # the answer is outside the window: move the tilt that way
      tries[[length(tries) + 1]] <- list(lambda = if (length(ok)) lambda / 2 else 2 * lambda, win = NULL)
      next
    }
    j <- ok[1]
    if (t$x[j] <= 0) return(0)
    # on (x_{j-1}, x_j]: scale (gr_j - e^(eps - x_j) gs_j) (1 + rel) + err_{j-1} + above = target
    scale <- exp(v$log_scale[j])
    room <- target - v$err[j - 1] - t$above - scale * v$gr[j] * (1 + t$rel)
    w <- scale * v$gs[j] * (1 + t$rel)
    # (a scale that overflowed leaves x_j, where delta is within target)
    eps <- if (isTRUE(w > 0 && -room / w > 0)) t$x[j] + log(-room / w) else t$x[j]
    best <- min(best, max(min(eps, t$x[j]), t$x[j - 1]))
    # precise enough: the rounding bound moves epsilon by about
    # err / (target lambda), here at most 0.001
    if (v$err[j - 1] <= 1e-3 * lambda * target) {
      d$work$loose <- FALSE
      break
    }
  }
  max(0, best)
}

# delta(eps) in one direction, an upper bound.  Past the budget, the
# Chernoff bound.
pld_direction_delta <- function(d, eps, h, work, store) {
  # no finite loss reaches eps: only the mass at infinity is left
  if (d$fin == 0 || eps >= d$top) return(min(1, d$inf))
  tilt <- pld_grid_tilt(d, eps)
  best <- min(1, exp(tilt$bound))
  lambda <- tilt$lambda
  # the window's depth: its width's 12 - bound rounded up to a quarter
  # power of 2 (at most 19% wider than asked), so that the epsilons of one
  # tilt and depth share it; past the cap, as asked
  b <- max(tilt$bound, log(1e-300))
  depths <- unique(c(12 - 2^(ceiling(4 * log2(max(12 - b, 1))) / 4), b))
  for (attempt in 1:4) {
    tv <- NULL
    for (log_target in depths) {
      tv <- pld_bounded(pld_composed(d, lambda, h, work, log_target, store), NULL)
      if (!is.null(tv)) break
    }
    if (is.null(tv)) break
    t <- tv$t
    v <- tv$v
    j <- which(t$x >= eps)[1]
    if (is.na(j)) {
      lambda <- 2 * lambda
      next
    }
    if (j == 1 && t$x[1] > eps) {
      lambda <- lambda / 2
      next
    }
    # the points above eps are those from j on (from j + 1 where x_j = eps)
    if (t$x[j] == eps) {
      fin <- v$delta[j]
    } else {
      scale <- exp(v$log_scale[j])
      part <- v$gr[j] - exp(eps - t$x[j]) * v$gs[j]
      fin <- (if (part > 0) scale * part * (1 + t$rel) else 0) + v$err[max(j - 1, 1)] + t$above
    }
    # a reading that overflowed says nothing
    if (!is.na(fin)) best <- min(best, fin)
    break
  }
  min(1, d$inf + d$fin * best)
}

# The tilts a delta is read at: lambda on a fixed grid in log2 steps of 1/4,
# so that epsilons near each other share their compositions (a tilt a
# little off the optimum moves the tilted mean by a fraction of a spread).
pld_tilt_grid <- 2^seq(-20, 11.5, by = 1 / 4)

# The grid's tilt with the least Chernoff bound on delta at eps.  The bound
# G(lambda) - lambda eps, G = K + log c, is convex in lambda (both K and
# log c are), so a bisection on its differences finds it; K is kept per
# grid point and shared by every eps.
pld_grid_tilt <- function(d, eps) {
  g <- function(j) {
    if (is.na(d$cgf$at[j])) d$cgf$at[j] <- pld_cgf_total(d$rels, pld_tilt_grid[j])
    d$cgf$at[j] + chernoff_log_c(pld_tilt_grid[j])
  }
  f <- function(j) g(j) - pld_tilt_grid[j] * eps
  lo <- 1
  hi <- length(pld_tilt_grid)
  while (lo < hi) {
    mid <- (lo + hi) %/% 2
    if (isTRUE(f(mid + 1) < f(mid))) lo <- mid + 1 else hi <- mid
  }
  list(lambda = pld_tilt_grid[lo], bound = f(lo))
}

# One direction's tilted composition and its readings at every grid point,
# for a tilt and window depth; the last few made are kept.  Each use spends
# the budget as if it composed anew.
pld_composed <- function(d, lambda, h, work, log_target, store) {
  key <- paste(d$key, sprintf("%a", lambda), sprintf("%a", log_target))
  hit <- store$items[[key]]
  if (!is.null(hit)) {
    pld_spend(work, hit$cost)
    return(hit)
  }
  win <- pld_tilted_window(d$rels, lambda, h, log_target)
  if (is.null(win)) return(NULL)
  cost <- win$n * (length(d$rels) + 1)
  t <- pld_tilted(d$rels, lambda, h, work, log_target, win)
  v <- pld_tilted_delta(t, h)
  t$c <- NULL
  item <- list(t = t, v = v[c("delta", "log_scale", "gr", "gs", "err")], cost = cost)
  store$keys <- c(setdiff(store$keys, key), key)
  store$items[[key]] <- item
  if (length(store$keys) > 4) {
    store$items[[store$keys[1]]] <- NULL
    store$keys <- store$keys[-1]
  }
  item
}

# Time and memory are bounded: no composition spans more than
# pld_max_points grid points, and one call's transforms add up to at most
# pld_max_work points.  Past either the PLD certifies nothing (Inf) and the
# other bounds (Rényi, pure) answer.  Only runs of about 1e10 steps and more
# reach them (the discretised loss spreads as sqrt(steps)).
pld_max_points <- 2^20
pld_max_work <- 2^24
# and a whole noise search's (see noise_multiplier())
pld_max_search_work <- 2^25

pld_budget <- function(points = pld_max_work) {
  work <- new.env(parent = emptyenv())
  work$left <- points
  work
}

pld_spend <- function(work, n) {
  work$left <- work$left - n
  if (work$left < 0) {
    stop(structure(class = c("quorvantis_pld_limit", "error", "condition"),
                   list(message = "PLD grid past its limit", call = NULL)))
  }
}

# A result within the budget, or `otherwise` past it.
pld_bounded <- function(expr, otherwise) {
  tryCatch(expr, quorvantis_pld_limit = function(e) otherwise)
}

# ---- Grid spacing -----------------------------------------------------------

# The grid error of connect-the-dots grows about as steps * h^2 / w, w the
# spread of the composed loss (measured against the exact Gaussian curve and
# finer grids: the ratio stayed below 1).  Start from h giving half the
# tolerance, then compare with the grid 2h: error(h) is about a third of
# their gap; halve h until that is within half the tolerance.
# Without `check`, the first grid alone (a search's guide; its answer is
# checked in full, `first` that grid's answer if known).
pld_numeric_epsilon <- function(ph, delta, tolerance, check = TRUE, first = NULL, work = NULL) {
  if (is.null(work)) work <- pld_budget()
  # mass cut from the releases' tails goes to infinite loss: a 4000th of delta
  tail <- delta * 1e-3 / (4 * sum(ph$steps))
  # `loose`: some direction's answer is the Chernoff bound, or none at all
  one <- function(h) {
    loose <- FALSE
    e <- pld_bounded(max(vapply(attr(ph, "dirs"), function(dir) {
      e <- pld_direction_epsilon(pld_direction(ph, dir, h, tail, work), delta, h)
      loose <<- loose || isTRUE(work$loose)
      e
    }, 0)), Inf)
    structure(e, loose = loose || !is.finite(e))
  }
  attr(ph, "min_h") <- pld_min_spacing(ph, delta, tolerance)
  h <- pld_spacing(ph, tolerance, delta)
  e <- if (is.null(first)) one(h) else first
  if (!check) return(e)
  # atoms (pure phases) split between grid points cost about h, not h^2:
  # error(h) is then about the whole gap, and more halvings may be needed
  pure <- any(ph$pure)
  for (i in seq_len(if (pure) 8 else 4)) {
    if (!is.finite(e) || h <= attr(ph, "min_h")) break
    coarse <- one(2 * h)
    if ((coarse - e) / (if (pure) 1 else 3) <= tolerance / 2) break
    h <- h / 2
    e <- min(e, one(h))   # both are upper bounds
  }
  e
}

# Spread of one release's loss: q^2 (exp(mu^2) - 1) for small q, and never
# more than the spread of the base loss (the mixture loss is 1-Lipschitz in it).
pld_spread <- function(ph) {
  mu2 <- pmin(ph$par^2, 700)
  v <- ifelse(ph$gauss,
              pmin(ph$q^2 * expm1(mu2), ph$par^2 + ph$q * (1 - ph$q) * ph$par^4),
              pmin(ph$q^2 * expm1(pmin(ph$par, 700))^2, ph$par^2))
  if (identical(attr(ph, "dirs"), "swap")) {
    # about 4 q^2 sinh(mu^2) for small q, at most the doubled base's spread
    mu2 <- pmin(ph$par^2, 350)
    v <- ifelse(ph$gauss,
                pmin(4 * ph$q^2 * sinh(mu2), 4 * ph$par^2 + 16 * ph$q * (1 - ph$q) * ph$par^4),
                pmin(4 * ph$q^2 * sinh(pmin(ph$par, 350))^2, 4 * ph$par^2))
  }
  # a pure phase's loss is within its epsilon, in every direction
  v[ph$pure] <- pmin(ph$par[ph$pure], 700)^2
  sqrt(sum(ph$steps * v))
}

# No more than about 2^17 points across the composed loss at tolerance 0.01,
# fewer at coarser tolerances (a search needs speed, not the last digit):
# its range comes from Chernoff bounds of a coarse grid.  Only a composed
# epsilon above about 50 meets this cap.
pld_min_spacing <- function(ph, delta, tolerance = 0.01) {
  width <- 0
  release <- 0
  for (dir in attr(ph, "dirs")) {
    cgf <- 0
    for (i in seq_len(nrow(ph))) {
      r <- release_range(dir, ph$q[i], ph$gauss[i], ph$par[i], 1e-3 * delta / sum(ph$steps), ph$pure[i])
      # grid indices must stay exact in double precision
      release <- max(release, diff(r), max(abs(r)) * 2^-23)
      hp <- max(diff(r), max(abs(r)) * 2^-30, 1e-300) / 1024
      one <- pld_release(dir, ph$q[i], ph$gauss[i], ph$par[i], hp, 1e-3 * delta / sum(ph$steps), ph$pure[i])
      cgf <- cgf + ph$steps[i] * pld_cgf(one, hp)
    }
    win <- pld_window(cgf, 1e-4 * delta)
    width <- max(width, win[2] - max(win[1], -win[2]))
  }
  points <- min(max(2^17 * sqrt(0.01 / tolerance), 2^12), 2^18)
  max(width / points, release / 2^17)
}

pld_spacing <- function(ph, tolerance, delta) {
  w <- pld_spread(ph)
  h <- sqrt(tolerance / 2 * w / sum(ph$steps))
  h <- min(h, w / 4, tolerance)
  h <- max(h, attr(ph, "min_h"), 1e-300)
  pure_spacing(ph, h)
}

# Atoms between grid points are split between them, which costs up to a
# spacing per step where the answer rests on the largest losses (few pure
# releases, small delta), and halving the grid does not show it.  So the
# grid is made finer, to at most half, to put every pure epsilon on it,
# where they have a common unit (up to 1e-9) not far below the spacing.
pure_spacing <- function(ph, h) {
  u <- pure_unit(ph)
  if (is.na(u) || u < h / 4) return(h)
  max(u / ceiling(u / h - 1e-9), h / 2)
}

# The largest u = min(epsilon) / j, j <= 16, of which every pure epsilon is
# a whole multiple; NA if none.
pure_unit <- function(ph) {
  e <- ph$par[ph$pure & is.finite(ph$par) & ph$par > 0]
  if (!length(e)) return(NA_real_)
  for (j in 1:16) {
    u <- min(e) / j
    r <- e / u
    if (all(abs(r - round(r)) <= 1e-9 * r)) return(u)
  }
  NA_real_
}
