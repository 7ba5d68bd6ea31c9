#' Standard errors and confidence intervals for private GLM fits
#'
#' A fit of [dp_glm()] with `inference = TRUE` spends part of its budget on
#' private releases made after the training at the private estimate (one
#' for `gaussian()`, two for the other families); `vcov()`, `confint()` and
#' the columns "Std. Error", "z value" and "Pr(>|z|)" of `summary()` follow
#' from them and from the public settings by post-processing alone, as do
#' the standard errors of [predict()][dp_glm-methods] with `se.fit = TRUE`
#' and the columns of [tidy()][dp_glm-tidy]. Without them they are errors.
#'
#' **What the intervals cover.** Three sources of error, added as
#' independent variances: the sampling of the data; the noise of the
#' training (its Gaussian noise and its minibatch sampling); and the noise of
#' the releases. The bias that clipping and the optimiser's step size
#' give the training's estimate is corrected, so the coefficients of an
#' inference fit are not those of the same fit without it. The intervals
#' are Wald intervals, `estimate +- qnorm(1 - (1 - level) / 2) * se`.
#'
#' **The release.** At the estimate `theta` of the training (public), each
#' row's clipped gradient is `psi_i x_i`, `psi_i = w_i clamp(mu_i - y_i, h_i)`
#' with `h_i = C / (w_i |x_i|)` (`C` the clipping bound, `w_i` the row's
#' weight; for the multinomial `psi_i` is a vector, the residuals scaled
#' into the ball of radius `h_i`). In a basis with every column but the
#' intercept centred at 0.5 (the middle of the features' public range), the
#' first release holds the sums over rows of
#' * for `binomial()`, `poisson()` and `"multinomial"`, three parts that
#'   depend on the rows' features alone, each an expectation over the
#'   model's response at `theta`: the *bread*, the derivative of the
#'   expected clipped score in the model's linear predictor,
#'   `E[psi_i (mu_i - y_i)] x_i x_i'`; the bread less the *meat*
#'   `E[psi_i^2] x_i x_i'`; and the expected clipped gradient, averaged over
#'   the spread of the iterates the estimate averages (read from the
#'   training's own iterates, which are public), `E[psi_i] x_i`;
#' * for `gaussian()`, two parts: the derivative of the clipped score,
#'   `w_i x_i x_i'` over the rows the training did not clip, and the meat
#'   `psi_i^2 x_i x_i'`.
#'
#' Each row's part is clipped to a public bound, in Frobenius norm for the
#' matrices (released by their upper triangles, off-diagonal entries times
#' `sqrt(2)`, as in the "Analyze Gauss" release of Dwork et al., 2014) and
#' in L2 norm for the vector; the bounds are multiples of
#' `1 + (p - 1) / 6` for `p` columns, a large squared norm of a centred row
#' of features on `[0, 1]` (the bread at 1/4 of it for `binomial()`, 1/2
#' for `"multinomial"`, 1 for `poisson()` and `gaussian()`; the bread less
#' the meat at 1/32, 1/8 and 1/2; the expected gradient at 1/16, 1/8 and 1/8
#' of its square root; the Gaussian meat at `C^2`, which bounds it). The
#' parts are scaled by their bounds and weighted (weights whose squares are
#' 0.6, 0.2 and 0.2, or 0.7 and 0.3 for `gaussian()`) so that adding or
#' removing one row moves the whole released vector by at most 1 in L2,
#' and the vector gets Gaussian noise of standard deviation `z`, the
#' release's noise multiplier (exact discrete Gaussian noise with
#' `secure = TRUE`, by [gaussian_mechanism()]). The matrices are made
#' positive definite by raising their eigenvalues to the noise's standard
#' deviation on one entry. For the families other than `gaussian()` a
#' second release holds one vector alone (weight 1, the expected gradient's
#' bound): the second-order part of the first step (below).
#'
#' **The budget.** Each release is one full-batch Gaussian step, the second
#' at noise multiplier `2 z`: the run has two or three phases, `steps`
#' Poisson-sampled steps at the training's noise, then the releases, and
#' [privacy_epsilon()] composes them into the epsilon reported in
#' `$privacy` (whose `noise_multiplier` stays the training's). With
#' `epsilon` given, the training gets the share `1 - s` of it through
#' [noise_multiplier()] (`s` = 0.2 for `inference = TRUE`, or the number
#' given), and `z` is the smallest noise, on a grid of 1/64 in `log2(z)`,
#' whose composed epsilon is at or below `epsilon`: the total never exceeds
#' the budget. With `noise_multiplier` given, `z` is chosen the same way for
#' a budget of the training's own epsilon over `1 - s`, and the composed
#' epsilon is reported. `$inference$noise_multiplier` holds the releases'
#' noise multipliers.
#'
#' **The estimate and its covariance.** With `B` the released bread, `J`
#' the meat and `a` the expected clipped gradient, the first step is
#' `theta_1 = theta + B^-1 a`: a step towards the parameter under which the
#' clipped score at `theta` has expectation 0, that is the root of the
#' clipped score less its expectation under the model, which is
#' Fisher-consistent (the correction of Cantoni and Ronchetti, 2001, for
#' robust GLMs). That step is exact if the expected clipped gradient is
#' linear in the model's parameter; the second release holds, row by row,
#' what it leaves past its linear part between `theta` and `theta_1` (the
#' linear part by a difference quotient, so that the bread's noise is not
#' fed back), `r`, and the corrected estimate is `theta_1 + B^-1 r`, whose
#' error is of third order in the correction. Averaging the expected gradient over the iterates'
#' spread corrects, besides clipping, the bias that a constant step size
#' gives stochastic gradient methods on a curved loss (Dieuleveut, Durmus
#' and Bach, 2020). Its covariance is the sum of
#' * the sampling part, the sandwich `B^-1 J B^-1` (Huber, 1967): the
#'   clipped score's own variance, not the model's information;
#' * the optimiser's part: the training's optimiser itself (the same
#'   optimiser, learning rate, steps, sample rate, averaging and start) is
#'   run 200 times on the quadratic with curvature `B`, each step's mean
#'   gradient getting the minibatch's sampling noise, of covariance
#'   `(1 - q) / (q n^2) J`, and the training's Gaussian noise; the spread of
#'   the results is this part, and the square of their mean distance from
#'   the optimum (the optimiser's error that is not noise, chiefly too few
#'   steps) is added to it: that distance hangs on the noisiest directions
#'   of `B`, so it is counted, not subtracted;
#' * the releases' part: their noise drawn again 200 times around the
#'   released `B` and `a + r` and pushed through the correction (a
#'   parametric bootstrap of the releases alone, after Ferrando, Wang and
#'   Sheldon, 2022).
#'
#' No resampling of the data is done (unlike the private bootstrap of Wang,
#' Cheng and Awan, 2022), so each release is spent once.
#'
#' **What the intervals assume, and which way each approximation errs.**
#' * The model holds: rows independent, the family and its canonical link
#'   right. For `binomial()`, `poisson()` and `"multinomial"` the bread,
#'   the meat and the correction are the model's expectations: under
#'   overdispersion the meat is too small and the intervals too narrow.
#'   For `gaussian()` the meat is the rows' own (robust to unequal
#'   variances), and the errors are taken as symmetric, which makes
#'   clipping unbiased (no correction).
#' * `n` is large: the intervals are normal, the correction two steps (its
#'   error grows with the cube of its size, either way).
#' * The features are on `[0, 1]`: rows whose parts exceed their bounds are
#'   clipped, which makes the bread smaller (wider intervals), the bread less
#'   the meat smaller (a larger meat: wider intervals) and the expected
#'   gradient smaller (too small a correction). Poisson rows of large mean
#'   are clipped in the bread too (wider intervals).
#' * The training has converged: its error that is not noise is counted
#'   only as the simulation on the quadratic sees it, which can miss a
#'   direction still far from the optimum after too few steps (small `n`,
#'   many or strongly correlated columns): there the intervals can be too
#'   narrow. More epochs help.
#' * The releases' noise is small against the bread's weakest directions:
#'   the inverse of a noisy matrix errs large on average (wider intervals),
#'   but where the noise is as large as those directions (few rows, many
#'   coefficients, a small budget) the eigenvalue floor caps the variance
#'   there.
#'
#' **Measured.** `bench/inference.R` in the source tree simulates models of
#' every family with known coefficients (2000 to 1e5 rows, 3 and 20
#' features uniform on `[0, 1]`, epsilon 0.5 to 8, 200 data sets a cell) and
#' reports in `bench/inference.md` the coverage of the 95% intervals, their
#' width against [glm()]'s and the time. In its 38 cells with `n >= 5000`
#' and epsilon `>= 1` the mean coverage of a cell is 0.931 to 0.998 (0.958
#' over them) and its lowest coefficient's at least 0.910; at 2000 rows or
#' epsilon 0.5 the mean is 0.944 to 0.993 and the lowest 0.890. In the 38
#' cells the intervals are 1.02 to 4.03 times as wide as glm()'s (median 1.16), the
#' widest with 20 features at 5000 rows or 42 multinomial coefficients,
#' where the releases' noise is as large as the bread's weakest
#' directions; they narrow as epsilon grows in every cell run at more than
#' one budget. A fit of 1e4 rows and 20 features with its intervals took
#' 1.13 s (logistic) and 2.91 s (multinomial), against 0.17 and 0.47 s
#' without. The split costs the estimate up to 78% of its root mean squared
#' error (the fit with inference trains on the model matrix's own basis,
#' at the bound `0.5 * sqrt(p)` for the logistic and multinomial models,
#' and on 80% of the budget, see [dp_glm()]; most with 20 features or at
#' epsilon 0.5) and saves up to 31% (Poisson and multinomial fits, whose clipping
#' biases them): hence the default `inference = FALSE`.
#'
#' **When the DP-SGD intervals are withheld.** The correction and the
#' optimiser's part of the covariance hold to first order in the distance
#' the run leaves from the optimum. The optimiser simulated on the released
#' quadratic (above) reports that distance: the mean of its simulated ends
#' less the optimum, `s_j` for coefficient `j` in the data's sampling
#' standard errors (the sandwich's). Where `max_j s_j > 0.5` the run has
#' not converged even on the model's own quadratic, and on a curved loss
#' (logistic, Poisson: the real run meets a flatter gradient than the
#' quadratic's far from the optimum) it ends further off still, so the
#' intervals are withheld: the fit warns (class
#' `"quorvantis_inference_warning"`), `confint()` and `summary()`'s
#' standard errors are `NA`, `summary()` says why and `$inference$diagnostic`
#' holds `shortfall` (`max_j s_j`). It is computed from the released bread
#' and meat, the public settings and R's generator only, so it costs no
#' privacy and neighbouring data sets with the same releases get the same
#' warning (the test suite checks it). It errs towards withholding where
#' the simulated run is short but the variance that counts the shortfall
#' happens to cover (on `bench/realdesigns.R`'s Landsat count design the
#' intervals covered at 9 to 10 times glm()'s width, and are now withheld),
#' and towards giving them where the real run stops short for a reason the
#' quadratic does not show. Measured in `bench/realdesigns.md`: before the
#' rule DP-SGD's intervals covered 0.25 to 0.70 on average on the four
#' logistic and Poisson tuning designs; all those are now withheld; it
#' gives intervals on the linear design (0.954 and 0.958 at epsilon 1
#' and 4, 1.4 to 3.5 times glm()'s width) and on `bench/inference.R`'s
#' simulated designs.
#'
#' The DP-SGD release's bread then gets the two checks the Newton fit's
#' Hessian gets (below, (2) and (3)), with the same thresholds: its mean
#' eigenvalue against the noise of one of its entries, at least 15, and
#' Weyl's check on its weakest eigenvalue. Both use the release alone. On
#' `bench/realdesigns.R --sgd` the mean-eigenvalue check withholds the
#' small Poisson design (236 rows) at epsilon 1, where the 2% of fits that
#' the shortfall rule let through had covered 0.35 on average and 0.00 for
#' the intercept (their ratio was 4.4 to 5.3); on no other cell there did
#' either check change which fits give intervals. The linear design keeps
#' its intervals in every fit (ratio 34 and 119 in the median at epsilon 1
#' and 4). On `bench/inference.R`'s simulated designs (200 fits a cell, run
#' with the checks recorded) it changed no verdict on the sixteen cells
#' run: logistic at 2000 to 20000 rows (3 features, epsilon 0.5 to 1; 20
#' features at 5000 rows, epsilon 1 and 8), and linear, Poisson and
#' three-class at 2000 rows (3 features) and 5000 rows (3 and 20), epsilon
#' 1. Three cells that give intervals are near the threshold: three-class
#' at 2000 rows (ratio 16.5 in the median), linear and Poisson with 20
#' features at 5000 rows (17.1 and 16.8). For three classes at epsilon 0.5 the ratio is
#' about 9 (3 fits), so those intervals are now withheld, where the
#' `bench/inference.md` run, made before the shortfall rule, had them
#' covering 0.96.
#'
#' The rules do not catch everything. On the held-out 1e4-row letter design
#' (`letters_O`, logistic) at epsilon 4, 37% of the fits give intervals,
#' at 1.2 times glm()'s width, and they cover 0.59 on average and 0.00 for
#' two slopes, off the truth by more than 1.96 standard errors in every
#' such fit, while the simulated run, the bread's ratio (57 to 70) and
#' Weyl's check find nothing wrong. The Newton fit covers there (1.000).
#'
#' **With `method = "newton"`.** The covariance is that of the noisy
#' Newton run linearised about its end: the run is repeated 200 times from
#' the start it had, each replicate on a quadratic of its own whose slope
#' is a draw of the truth given the release: the released (window-averaged,
#' unfloored) Hessian less a fresh draw of its noise, made positive
#' semi-definite. Each replicate draws the data's sampling (the score at
#' the truth normal with the released meat as covariance: the sandwich of
#' Huber, 1967) and each step's release noise at its released scale (sd
#' `s` on a Hessian's diagonal, `s / sqrt(2)` off it, the release's own),
#' and floors its Hessians as the fit does. Where the information's weakest
#' direction lies below the Hessian's noise (correlated features: the
#' slopes' contrasts), the fit's floored steps along it are short; the
#' replicates, whose truths are as flat as the release allows, stop short
#' too, and their spread plus the square of their mean distance from the
#' truth (what the steps left) is the covariance. Before, the replicates ran
#' on the floored Hessian as the truth and converged where the fit did not.
#' On the held-out Landsat design of `bench/realdesigns.R` (6435 rows,
#' corner pixels correlated 0.8 to 0.95) the intervals covered 0.70 and
#' 0.77 on average at epsilon 1 and 4. They now cover 0.98 and 0.99, at 4.5
#' times glm()'s width (from 1.9). The cost is width wherever a direction
#' is weak: 8.7 times glm()'s on the 1e4-row letter design at epsilon 4
#' (from 4.5, covering 0.99, from 0.96).
#' Three diagnostics, from released quantities only:
#' (1) the last step taken against the replicates' last steps (a run that
#' has not converged);
#' (2) the released Hessian's mean eigenvalue against the noise of one of
#' its entries, at least 15. This threshold was set on the tuning designs
#' of `bench/realdesigns.R`. It withholds every cell there and among the
#' held-out designs whose intervals would under-cover (small samples, and
#' Poisson counts in the hundreds at epsilon 1);
#' (3) the weakest direction, by Weyl's inequality. The information is
#' positive semi-definite, so the released Hessian's smallest eigenvalue is
#' at least minus its noise's spectral norm. Where it lies below minus the
#' norm's 0.95 quantile (simulated from the replicates' own noise draws),
#' the release is not what the replicates assume and the intervals are
#' withheld. The threshold, -1 in those units, is the inequality's, not
#' tuned, and a fit whose release follows the model trips it at most 5% of
#' the time. On `bench/realdesigns.R`'s tuning and held-out designs it
#' tripped on at most 1% of the fits of any cell. It is a check of the
#' replicates' premise; the mean-eigenvalue rule is what withholds
#' small samples. A floored weakest direction alone is not a reason to
#' withhold: the floor binds in most fits of covering cells, and the
#' replicates count it.
#' `poisson()` intervals are no longer withheld by family. On the Landsat
#' count design (tuning) they cover 0.97 on average (lowest coefficient
#' 0.91) at epsilon 4 and 0.98 (0.905) at epsilon 1, at 9.9 and 11.2 times
#' glm()'s width; on a held-out count design (letter images, 1e4 rows)
#' 1.000 at epsilon 1 and 4, at 20 to 21 times. On every Newton cell
#' of `bench/realdesigns.md` (tuning and held-out apart there) the intervals
#' given cover at least 0.974 on average and 0.905 for each coefficient.
#' The privacy guarantee: each diagnostic and the warning are functions of
#' the releases, the public settings and R's generator used after the
#' releases, so they cost no privacy, and neighbouring data sets with the
#' same releases get the same record, warning and `NA`s (the test suite
#' checks it by replaying releases).
#' Where any of these fails, the fit warns (class
#' `"quorvantis_inference_warning"`), `confint()` and `summary()`'s standard
#' errors are `NA` and `summary()` says why; `vcov()` still gives the
#' matrix. Errs: the linearisation ignores the score's curvature and the
#' Hessian's change along the path (small near the optimum); the truths
#' the replicates draw spread twice the noise's variance about the truth
#' (wide intervals), and their projection onto the positive semi-definite
#' matrices makes weak directions flatter than the release says (wide);
#' the start error along a direction the fit barely moved in is taken as
#' the distance it moved, which may be short (narrow, the case the
#' mean-eigenvalue rule guards); the meat is the model's, too small under
#' overdispersion (narrow intervals).
#'
#' @param object A fit from [dp_glm()] with `inference = TRUE`.
#' @param ... Not used.
#' @return `vcov()`: the covariance matrix of the coefficients, in the
#'   order and with the names of the rows of `summary()`'s table (for a
#'   multinomial fit `"class:column"`, class by class), in the data's own
#'   units when the fit has `bounds` (mapped by the same linear map as the
#'   coefficients). `confint()`: a matrix with one row per coefficient in
#'   `parm` and columns for the lower and upper limits, labelled as
#'   [stats::confint()] labels them. A fit's `$inference` holds `vcov`, its
#'   three `parts` (`sampling`, `optimiser`, `release`), the `correction`
#'   made to the coefficients, the `share` of the budget and the releases'
#'   noise multipliers, `noise_multiplier`: all computed from the releases.
#' @references
#' Cantoni, E. and Ronchetti, E. (2001). Robust inference for generalized
#' linear models. *Journal of the American Statistical Association* 96,
#' 1022--1030.
#'
#' Dieuleveut, A., Durmus, A. and Bach, F. (2020). Bridging the gap between
#' constant step size stochastic gradient descent and Markov chains.
#' *Annals of Statistics* 48, 1348--1382. arXiv:1707.06386.
#'
#' Dwork, C., Talwar, K., Thakurta, A. and Zhang, L. (2014). Analyze Gauss:
#' optimal bounds for privacy-preserving principal component analysis.
#' *Proceedings of the 46th ACM Symposium on Theory of Computing*, 11--20.
#'
#' Ferrando, C., Wang, S. and Sheldon, D. (2022). Parametric bootstrap for
#' differentially private confidence intervals. *Proceedings of the 25th
#' International Conference on Artificial Intelligence and Statistics
#' (AISTATS)*, PMLR 151. arXiv:2006.07749.
#'
#' Huber, P. J. (1967). The behavior of maximum likelihood estimates under
#' nonstandard conditions. *Proceedings of the Fifth Berkeley Symposium on
#' Mathematical Statistics and Probability* 1, 221--233.
#'
#' Wang, Z., Cheng, G. and Awan, J. (2022). Differentially private
#' bootstrap: new privacy analysis and inference strategies.
#' arXiv:2210.06140.
#' @seealso [dp_glm()], [predict() and the other methods][dp_glm-methods]
#' @examples
#' set.seed(1)
#' n <- 5000
#' d <- data.frame(a = runif(n), b = runif(n))
#' d$y <- rbinom(n, 1, plogis(-0.5 + d$a - d$b))
#' fit <- dp_glm(y ~ a + b, d, epsilon = 2, delta = 1e-6, inference = TRUE)
#' summary(fit)
#' # beside glm()'s Wald intervals on the same rows
#' cbind(confint(fit), confint.default(glm(y ~ a + b, binomial, d)))
#' confint(fit, "a", level = 0.9)
#' predict(fit, data.frame(a = c(0.2, 0.8), b = 0.5), type = "response", se.fit = TRUE)
#' vcov(fit)
#' fit$privacy$epsilon
#' @name dp_glm_inference
#' @importFrom stats vcov confint
#' @export
vcov.dp_glm <- function(object, ...) {
  if (is.null(object$inference)) no_inference("covariance matrix")
  object$inference$vcov
}

#' @rdname dp_glm_inference
#' @param parm The coefficients to give intervals for: names or positions
#'   (in the order of `vcov()`); all of them when left out. A name or
#'   position not in the model is an error.
#' @param level The confidence level, a single number in (0, 1).
#' @export
confint.dp_glm <- function(object, parm, level = 0.95, ...) {
  if (is.null(object$inference)) no_inference("confidence intervals")
  check_number(level, "level", "a single number in (0, 1)", function(v) v > 0 && v < 1)
  cf <- coefficient_vector(object$coefficients)
  names_all <- names(cf)
  parm <- if (missing(parm)) names_all else check_parm(parm, names_all)
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  ci <- array(NA_real_, dim = c(length(parm), 2L),
              dimnames = list(parm, paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3), "%")))
  se <- sqrt(diag(object$inference$vcov))[parm]
  # intervals the fit's diagnostic cannot vouch for are withheld
  if (length(diagnostic_problems(object$inference$diagnostic))) se[] <- NA_real_
  ci[] <- cf[parm] + se %o% stats::qnorm(a)
  ci
}

no_inference <- function(what) {
  stop(sprintf("this fit has no %s: fit it with dp_glm(..., inference = TRUE), whose releases for inference take part of the budget",
               what), call. = FALSE)
}

# Coefficients by name or position, all of them in the fit: an unknown one
# is an error, not a row of NA.
check_parm <- function(parm, names_all) {
  m <- length(names_all)
  if (is.character(parm) && !is.object(parm) && length(parm) && !anyNA(parm)) {
    unknown <- setdiff(parm, names_all)
    if (!length(unknown)) return(parm)
    arg_error("parm", "names of the model's coefficients", parm,
              what = paste0("\"", unknown, "\"", collapse = ", "))
  }
  expected <- sprintf("names of the model's coefficients or their positions, 1 to %d", m)
  check_values(parm, "parm", expected, function(v) v >= 1 & v <= m & v == floor(v), empty_ok = FALSE)
  names_all[parm]
}

# What summary() says of the standard errors, in one line, and of their
# release.
inference_line <- function() {
  paste0("Std. errors: the data's sampling, the training's noise and the releases'; normal intervals, ",
         "if the model holds (see ?dp_glm_inference)")
}
release_line <- function(inference) {
  if (identical(inference$method, "newton")) {
    problems <- diagnostic_problems(inference$diagnostic)
    return(paste0("  intervals: from the Newton releases (no share of the budget of their own); ",
                  if (length(problems)) paste0("withheld: ", paste(problems, collapse = "; "))
                  else "the diagnostic finds the run converged and the noise small against the information"))
  }
  z <- vapply(signif(inference$noise_multiplier, 4), format, "")
  problems <- diagnostic_problems(inference$diagnostic)
  paste0(sprintf("  inference: %s at noise multiplier%s %s, %s%% of the budget",
                 if (length(z) == 1L) "one full-batch release" else "two full-batch releases",
                 if (length(z) == 1L) "" else "s", paste(z, collapse = " and "), format(100 * inference$share)),
         if (length(problems)) paste0("; intervals withheld: ", paste(problems, collapse = "; ")))
}
