# Privacy loss distributions (PLD): tight accounting of composed Gaussian and
# Laplace releases, full batch or Poisson-subsampled, in phases.
#
# The guarantee.  pld_epsilon() returns an epsilon such that the composed
# mechanism is (epsilon, delta)-DP for the neighbouring relation asked for.
# Every approximation below errs towards a larger epsilon, so the result is
# never below the exact epsilon of the pairs used; for add-or-remove it is
# at most `tolerance` (0.01 by default) above the exact value wherever the
# composed epsilon is below 100 (measured against the exact Gaussian curve,
# and on 90 DP-SGD settings against grids six times finer); above that the
# grid is capped in size and the error, still upwards, stayed below 0.05% of
# epsilon.
#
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
# - Composition is linear convolution by stats::fft (Koskela, Jalko and
#   Honkela 2020; Gopi, Lee and Wutschitz 2021), transforms long enough that
#   nothing wraps around, by repeated squaring for many steps (Meiser and
#   Mohammadi 2018 compose loss distributions the same way).  After each
#   convolution the tails are cut: above a Chernoff bound the bound's mass
#   goes to infinite loss, below it mass is raised onto the lowest kept
#   point, in all at most a thousandth of delta.  Rounding in the transforms
#   is taken off delta before epsilon is read off the exact delta(eps) of
#   the composed grid distribution.
# - Add-or-remove: both directions are composed and the larger epsilon is
#   returned, as the public PLD accountants do.  Full-batch Gaussian phases
#   alone compose into one Gaussian release: the exact curve is solved.
# - Replace-one at full batch is add-or-remove at twice the sensitivity
#   (exact).  Subsampled, one step is dominated by the pair
#   (1-q) B0 + q B(+1) against (1-q) B0 + q B(-1) (see ?privacy_epsilon:
#   through B0, remove then add bounds every pair, and this one attains the
#   bound at a common half-line), which is symmetric: one direction, exact.
# - Laplace alone is also capped by its pure-DP sum, which holds at any delta.
# The grid spacing h comes from the tolerance and the spread of the composed
# loss, and is halved until the grid 2h agrees with h to within the
# tolerance (the error falls as h^2, so h's error is a third of the gap).

pld_epsilon <- function(mechanism, noise_multiplier, steps, sample_rate, delta,
                        neighbours = "add_remove", tolerance = 0.01) {
  ph <- pld_phases(mechanism, noise_multiplier, steps, sample_rate, neighbours)
  if (all(ph$gauss & ph$q == 1)) {
    return(gaussian_exact_epsilon(sqrt(sum(ph$steps * ph$par^2)), delta))
  }
  eps <- pld_numeric_epsilon(ph, delta, tolerance)
  min(eps, pld_pure_epsilon(ph))
}

# Laplace alone is pure DP: each release's loss is at most
# log(1 + q (exp(eps0) - 1)) (the larger direction), and for subsampled
# replace-one log((1 - q + q exp(eps0)) / (1 - q + q exp(-eps0))).  Their sum
# holds at every delta, and caps the PLD answer where delta is too small for it.
pld_pure_epsilon <- function(ph) {
  if (any(ph$gauss)) return(Inf)
  e0 <- ph$par
  q <- ph$q
  step <- if (identical(attr(ph, "dirs"), "swap")) {
    log1p(q * expm1(e0)) - log1p(q * expm1(-e0))
  } else {
    log1p(q * expm1(e0))
  }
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
  dirs <- pld_compose_bounded(ph, h, 1e-15, pld_budget())
  if (is.null(dirs)) return(rep(1, length(epsilon)))
  out <- vapply(epsilon, function(e) max(vapply(dirs, pld_delta_at, 0, eps = e, h = h)), 0)
  out[epsilon >= pld_pure_epsilon(ph)] <- 0
  pmin(out, 1)
}

# One row per phase.  `par` is the sensitivity over the noise: mu = D / sigma
# for Gaussian noise, eps0 = D / b for Laplace.  Replace-one at full batch is
# twice the sensitivity; subsampled it is the pair of swap_delta(), whose
# full-batch phases double the sensitivity there.
pld_phases <- function(mechanism, noise_multiplier, steps, sample_rate, neighbours) {
  n <- max(length(mechanism), length(noise_multiplier), length(steps), length(sample_rate))
  ph <- data.frame(gauss = rep_len(mechanism, n) == "gaussian",
                   sigma = rep_len(as.numeric(noise_multiplier), n),
                   steps = rep_len(as.numeric(steps), n),
                   q = rep_len(as.numeric(sample_rate), n))
  replace <- identical(neighbours, "replace_one")
  full <- all(ph$q == 1)
  sens <- if (replace && full) 2 else 1
  ph$par <- sens / ph$sigma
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
  # P(Lap(0, 1 / par) > t)
  tail <- function(t) ifelse(t >= 0, exp(-abs(t) * par) / 2, 1 - exp(-abs(t) * par) / 2)
  p <- (1 - q) * tail(y) + q * tail(y - 1)
  r <- (1 - q) * tail(y) + q * tail(y + 1)
  out[mid] <- pmax(p - exp(e) * r, 0)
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

# Connect-the-dots: masses on k * h, k = lo, ..., lo + length(p) - 1, whose
# delta(eps) is the chord of the true curve between grid points.
pld_release <- function(direction, q, gauss, par, h, tail) {
  r <- direction_range(direction, q, gauss, par, tail)
  i0 <- floor(r[1] / h)
  i1 <- max(ceiling(r[2] / h), i0 + 2)
  d <- direction_delta((i0:i1) * h, direction, q, gauss, par)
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

fft_conv <- function(x, y = NULL) {
  nx <- length(x)
  ny <- if (is.null(y)) nx else length(y)
  n <- nx + ny - 1L
  if (as.double(nx) * ny <= 4096) {
    out <- if (is.null(y)) stats::convolve(x, rev(x), type = "open") else
      stats::convolve(x, rev(y), type = "open")
    return(pmax(out, 0))
  }
  big <- stats::nextn(n)
  fx <- stats::fft(c(x, numeric(big - nx)))
  prod <- if (is.null(y)) fx * fx else fx * stats::fft(c(y, numeric(big - ny)))
  out <- Re(stats::fft(prod, inverse = TRUE))[seq_len(n)] / big
  pmax(out, 0)   # rounding can leave tiny negatives; zero only adds mass
}

# Each PLD carries its cumulant generating function on a fixed set of
# orders, log E[exp(lambda L)] over its finite part, for Chernoff bounds on
# its tails; it adds under convolution.
pld_lambdas <- c(-rev(2^seq(-10, 20, by = 0.75)), 2^seq(-10, 20, by = 0.75))

pld_cgf <- function(x, h) {
  loss <- (x$lo + seq_along(x$p) - 1) * h
  keep <- x$p > 0
  lp <- log(x$p[keep])
  loss <- loss[keep]
  vapply(pld_lambdas, function(l) {
    v <- lp + l * loss
    m <- max(v)
    m + log(sum(exp(v - m)))
  }, 0)
}

pld_conv <- function(a, b = NULL, work = NULL) {
  if (is.null(b)) b <- a
  if (!is.null(work)) pld_spend(work, length(a$p) + length(b$p) - 1)
  p <- if (identical(a, b)) fft_conv(a$p) else fft_conv(a$p, b$p)
  list(lo = a$lo + b$lo, p = p, inf = a$inf + b$inf - a$inf * b$inf,
       cgf = a$cgf + b$cgf, nominal = a$nominal + b$nominal)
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

# Cut both tails of a partial composition, each by at most `tail`.
# Above the Chernoff window the bound itself goes to infinite loss, so
# rounding noise in the far tail costs nothing.  Below, mass is raised onto
# the lowest kept point, from the lower of the Chernoff window and minus
# the Chernoff top of everything still to be composed (`total`): a partial
# loss below that can only end above 0 if the rest exceeds its own bound.
# Then computed tail masses within `tail` go the same ways.  All of it
# raises delta(eps); the cgf bound is raised for the added low mass.
pld_trim <- function(x, tail, h, total = NULL) {
  p <- x$p
  n <- length(p)
  win <- pld_window(x$cgf, tail / 4)
  low <- win[1]
  if (!is.null(total)) low <- max(low, -pld_window(total - x$nominal, tail / 100)[2])
  first <- max(1, floor(low / h) - x$lo + 1)
  last <- min(n, ceiling(win[2] / h) - x$lo + 1)
  raised <- 0
  if (last > first + 1) {
    if (last < n) {
      x$inf <- x$inf + tail / 4
      p <- p[seq_len(last)]
    }
    if (first > 1) {
      raised <- sum(p[seq_len(first - 1)]) + tail / 4
      p <- p[-seq_len(first - 1)]
      p[1] <- p[1] + raised
      x$lo <- x$lo + first - 1
    }
  }
  cs <- cumsum(p)
  k <- sum(cs <= tail / 4)
  if (k > 0 && k < length(p) - 1) {
    p[k + 1] <- p[k + 1] + cs[k]
    raised <- raised + cs[k]
    p <- p[-seq_len(k)]
    x$lo <- x$lo + k
  }
  rs <- rev(cumsum(rev(p)))
  k <- sum(rs <= tail / 4)
  if (k > 0 && k < length(p) - 1) {
    n <- length(p)
    x$inf <- x$inf + rs[n - k + 1]
    p <- p[seq_len(n - k)]
  }
  x$p <- p
  if (raised > 0) x$cgf <- x$cgf + log1p(raised * exp(pld_lambdas * x$lo * h - x$cgf))
  x
}

# Mass cut from a PLD of k steps recurs in all steps / k of its later
# squarings, so the cut allowed at each level grows with k.
pld_power <- function(x, steps, tail, h, total, work = NULL) {
  out <- NULL
  k <- 1
  all_steps <- steps
  while (steps > 0) {
    if (steps %% 2 == 1) {
      out <- if (is.null(out)) x else pld_trim(pld_conv(out, x, work), tail, h, total)
    }
    steps <- steps %/% 2
    if (steps > 0) {
      k <- 2 * k
      x <- pld_trim(pld_conv(x, NULL, work), tail * k / all_steps, h, total)
    }
  }
  out
}

# Every phase composed, for each direction that must be accounted.
pld_compose_all <- function(ph, h, budget, work = pld_budget()) {
  n_ops <- sum(2 * ceiling(log2(ph$steps + 1)) + 2) + 2
  tail <- budget / (2 * n_ops)
  step_tail <- budget / (4 * sum(ph$steps))
  dirs <- attr(ph, "dirs")
  out <- lapply(dirs, function(dir) {
    ones <- lapply(seq_len(nrow(ph)), function(i) {
      one <- pld_release(dir, ph$q[i], ph$gauss[i], ph$par[i], h, step_tail)
      one$cgf <- one$nominal <- pld_cgf(one, h)
      one
    })
    total <- Reduce(`+`, Map(function(o, t) t * o$nominal, ones, ph$steps))
    # the composed grid spans its Chernoff window; past the cap the time
    # and memory are not spent (see pld_max_points)
    if (diff(pld_window(total, tail)) / h > pld_max_points) return(NULL)
    acc <- NULL
    for (i in seq_len(nrow(ph))) {
      one <- pld_power(pld_trim(ones[[i]], step_tail, h, total), ph$steps[i], tail, h, total, work)
      acc <- if (is.null(acc)) one else pld_trim(pld_conv(acc, one, work), tail, h, total)
    }
    acc
  })
  if (any(vapply(out, is.null, TRUE))) return(NULL)
  names(out) <- dirs
  out
}

# Time and memory are bounded: no composed PLD spans more than
# pld_max_points grid points, and one call's convolutions add up to at most
# pld_max_work points.  Past either the PLD certifies nothing (Inf) and the
# other bounds (Rényi, pure) answer.  Only runs of about 1e10 steps and more
# reach them (the discretised loss spreads as sqrt(steps)).
pld_max_points <- 2^20
pld_max_work <- 2^24

pld_budget <- function() {
  work <- new.env(parent = emptyenv())
  work$left <- pld_max_work
  work
}

pld_spend <- function(work, n) {
  work$left <- work$left - n
  if (n > 2 * pld_max_points || work$left < 0) {
    stop(structure(class = c("quorvantis_pld_limit", "error", "condition"),
                   list(message = "PLD grid past its limit", call = NULL)))
  }
}

# Composition within one budget, or NULL past it.
pld_compose_bounded <- function(ph, h, budget, work) {
  tryCatch(pld_compose_all(ph, h, budget, work), quorvantis_pld_limit = function(e) NULL)
}

# ---- Reading epsilon off ----------------------------------------------------

# delta(eps) at every grid point k * h of x, exact for the discrete PLD.
pld_delta_grid <- function(x, h) {
  p <- x$p
  m <- length(p)
  s_ge <- rev(cumsum(rev(p)))                     # mass at k >= j
  shrink <- exp(-h)
  # u_j = sum_{k > j} p_k (1 - exp(x_j - x_k)), built from the top
  xin <- c(0, -expm1(-h) * rev(s_ge)[-m])
  u <- rev(as.numeric(stats::filter(xin, shrink, method = "recursive")))
  x$inf + u
}

pld_delta_at <- function(x, eps, h) {
  loss <- (x$lo + seq_along(x$p) - 1) * h
  above <- loss > eps
  x$inf + sum(x$p[above] * -expm1(eps - loss[above])) + pld_rounding(x)
}

# Rounding in the transforms moves delta(eps) by about 1e-16 sqrt(n) times
# the largest mass, of either sign (measured: differently padded transforms
# differ by up to a sixth of this bound); delta is lowered by the bound.
pld_rounding <- function(x) 1e-15 * sqrt(length(x$p)) * max(x$p)

pld_epsilon_of <- function(x, delta, h) {
  delta <- delta - pld_rounding(x)
  if (delta <= 0 || x$inf > delta) return(Inf)
  p <- x$p
  loss <- (x$lo + seq_along(p) - 1) * h
  d <- pld_delta_grid(x, h)
  if (pld_delta_at(x, 0, h) <= delta) return(0)
  j <- which(loss > 0 & d <= delta)[1]
  if (is.na(j)) return(Inf)
  left <- if (j > 1) max(loss[j - 1], 0) else 0
  # on (left, loss[j]] delta(eps) = inf + S - exp(eps) W over the points >= j
  k <- j:length(p)
  s <- x$inf + sum(p[k])
  w <- sum(p[k] * exp(left - loss[k]))
  r <- (s - delta) / w
  # rounding can leave no room on this piece: its right end is the safe answer
  if (!is.finite(r) || r <= 0) return(loss[j])
  min(max(left + log(r), left), loss[j])
}

# ---- Grid spacing -----------------------------------------------------------

# The grid error of connect-the-dots grows about as steps * h^2 / w, w the
# spread of the composed loss (measured against the exact Gaussian curve and
# finer grids: the ratio stayed below 1).  Start from h giving half the
# tolerance, then compare with the grid 2h: error(h) is about a third of
# their gap; halve h until that is within half the tolerance.
pld_numeric_epsilon <- function(ph, delta, tolerance) {
  work <- pld_budget()
  one <- function(h) {
    dirs <- pld_compose_bounded(ph, h, delta * 1e-3, work)
    if (is.null(dirs)) return(Inf)
    max(vapply(dirs, pld_epsilon_of, 0, delta = delta, h = h))
  }
  attr(ph, "min_h") <- pld_min_spacing(ph, delta, tolerance)
  h <- pld_spacing(ph, tolerance, delta)
  e <- one(h)
  for (i in 1:4) {
    if (!is.finite(e) || h <= attr(ph, "min_h")) break
    coarse <- one(2 * h)
    if ((coarse - e) / 3 <= tolerance / 2) break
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
      r <- direction_range(dir, ph$q[i], ph$gauss[i], ph$par[i], 1e-3 * delta / sum(ph$steps))
      # grid indices must stay exact in double precision
      release <- max(release, diff(r), max(abs(r)) * 2^-23)
      hp <- max(diff(r), max(abs(r)) * 2^-30, 1e-300) / 1024
      one <- pld_release(dir, ph$q[i], ph$gauss[i], ph$par[i], hp, 1e-3 * delta / sum(ph$steps))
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
  max(h, attr(ph, "min_h"), 1e-300)
}
