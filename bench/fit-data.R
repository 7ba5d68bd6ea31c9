# The data of bench/fit.R and bench/methods.R: the simulated cells, and
# the public data sets, each brought to a public scale (these need MASS and
# mlbench).  Sourced by both scripts, which define make_task().
#
# Every feature is divided by a bound known without looking at the rows: a
# range the data's documentation gives (scores 1 to 10, energies in [0, 1],
# 8-bit pixels), a unit's natural maximum (a percentage, an age in years),
# or a round bound for what the column measures where no range is
# published; a value beyond its bound is set to it (a row-wise step, so it
# uses nothing of the other rows).  A linear model's response is brought to
# [0, 1] the same way.  Factors keep their declared levels.  Rows with a
# missing value are dropped before the split, so every method sees the same
# rows.  Each entry: the family, the formula, and the prepared data frame.

# x / bound, kept within [0, 1]
bounded <- function(x, bound) pmin(pmax(x / bound, 0), 1)
# every named column of `data` divided by its bound
scale_columns <- function(data, bounds) {
  for (v in names(bounds)) data[[v]] <- bounded(data[[v]], bounds[[v]])
  data
}

data_sets <- function() {
  e <- new.env()
  utils::data(list = c("biopsy", "birthwt", "nlschools", "epil", "Insurance", "fgl", "Pima.tr", "Pima.te"),
              package = "MASS", envir = e)
  utils::data(list = c("Sonar", "Ionosphere", "BostonHousing", "Vehicle", "Satellite"),
              package = "mlbench", envir = e)
  sets <- list()
  add <- function(name, family, formula, data) {
    data <- stats::na.omit(data)
    rownames(data) <- NULL
    sets[[name]] <<- list(family = family, formula = formula, data = data)
  }

  ## Logistic
  # Breast biopsies: nine cytological scores from 1 to 10.
  cells <- e$biopsy[-1]
  scores <- paste0("V", 1:9)
  cells[scores] <- cells[scores] / 10
  add("biopsy", "binomial", class ~ ., cells)
  # Low birth weight: the mother's age (years, of 100) and weight (pounds,
  # of 300), premature labours (of 5) and first-trimester visits (of 10);
  # race a factor of its three declared levels; smoking, hypertension and
  # uterine irritability 0/1.  The birth weight itself, which defines the
  # response, is left out.
  births <- e$birthwt[c("low", "age", "lwt", "race", "smoke", "ptl", "ht", "ui", "ftv")]
  births <- scale_columns(births, c(age = 100, lwt = 300, ptl = 5, ftv = 10))
  births$race <- factor(births$race, levels = 1:3, labels = c("white", "black", "other"))
  add("birthwt", "binomial", low ~ ., births)
  # Sonar returns: 60 band energies, documented to lie in [0, 1].
  add("Sonar", "binomial", Class ~ ., e$Sonar)
  # Radar returns: 17 complex pulse values, real and imaginary parts
  # documented in [-1, 1], mapped to [0, 1]; V1 is 0/1, and V2 is declared
  # with a single level, so it carries nothing and is left out.
  radar <- e$Ionosphere[setdiff(names(e$Ionosphere), "V2")]
  radar$V1 <- as.numeric(as.character(radar$V1))
  pulses <- paste0("V", 3:34)
  radar[pulses] <- (radar[pulses] + 1) / 2
  add("Ionosphere", "binomial", Class ~ ., radar)
  # Pima diabetes (the training and test sets together, 532 rows): pregnancies
  # (of 20), glucose (mg/dl, of 200, the 2-hour diagnostic level), diastolic
  # pressure (mm Hg, of 150), skin fold (mm, of 100), BMI (of 70), pedigree
  # score (of 3) and age (years, of 100).
  pima <- rbind(e$Pima.tr, e$Pima.te)
  pima <- scale_columns(pima, c(npreg = 20, glu = 200, bp = 150, skin = 100, bmi = 70, ped = 3, age = 100))
  add("Pima", "binomial", type ~ ., pima)

  ## Linear
  # Dutch pupils: the language score (of 60), verbal IQ (of 20), class size
  # (of 40), socio-economic status (of 50); mixed-grade class a factor.
  pupils <- e$nlschools[c("lang", "IQ", "GS", "SES", "COMB")]
  add("nlschools", "gaussian", lang ~ ., scale_columns(pupils, c(lang = 60, IQ = 20, GS = 40, SES = 50)))
  # Boston housing: the median value (in $1000, censored at 50 by the
  # source); percentages of 100 (zn, indus, age, lstat) and the crime rate
  # per capita (of 100); nitric oxides (parts per 10 million, of 1); rooms
  # (of 10); distance to employment (miles, of 20); the highway index (of
  # 25); tax (per $10,000, of 1000); pupils per teacher (of 30); b, which is
  # 1000 (Bk - 0.63)^2 for a proportion Bk, so at most 396.9; the river a
  # factor.
  boston <- scale_columns(e$BostonHousing,
                          c(medv = 50, crim = 100, zn = 100, indus = 100, nox = 1, rm = 10, age = 100,
                            dis = 20, rad = 25, tax = 1000, ptratio = 30, b = 396.9, lstat = 100))
  add("BostonHousing", "gaussian", medv ~ ., boston)

  ## Poisson
  # Epileptic seizures in two weeks: treatment a factor, the 8-week baseline
  # count as log2(1 + base) of 8 (a count of at most 255), age (of 100), the
  # fourth period 0/1.  Four rows per patient, split as rows.
  fits <- e$epil[c("y", "trt", "base", "age", "V4")]
  fits$base <- bounded(log2(1 + fits$base), 8)
  fits$age <- bounded(fits$age, 100)
  add("epil", "poisson", y ~ ., fits)
  # Car insurance claims: district, engine group and age band are factors
  # (the last two ordered, so with polynomial contrasts); the number of
  # policy holders, which glm() would take as an offset, enters as a
  # feature, log10(holders) of 4 (at most 10000 holders), since dp_glm()
  # has no offset.
  claims <- e$Insurance
  claims$Holders <- bounded(log10(claims$Holders), 4)
  add("Insurance", "poisson", Claims ~ ., claims)

  ## More than two classes
  # Vehicle silhouettes: 18 shape measures whose documentation gives no
  # range; each is divided by a round bound for its kind (ratios and
  # compactness of 150 to 300, scaled variances of 400 and 1200, skewness
  # and kurtosis of 30 to 250).
  vehicle_bounds <- c(Comp = 150, Circ = 100, D.Circ = 150, Rad.Ra = 400, Pr.Axis.Ra = 150, Max.L.Ra = 60,
                      Scat.Ra = 300, Elong = 100, Pr.Axis.Rect = 40, Max.L.Rect = 200, Sc.Var.Maxis = 400,
                      Sc.Var.maxis = 1200, Ra.Gyr = 300, Skew.Maxis = 150, Skew.maxis = 30,
                      Kurt.maxis = 50, Kurt.Maxis = 250, Holl.Ra = 250)
  add("Vehicle", "multinomial", Class ~ ., scale_columns(e$Vehicle, vehicle_bounds))
  # Landsat pixels: 36 spectral values, 8-bit (of 255).
  sat <- e$Satellite
  bands <- setdiff(names(sat), "classes")
  sat[bands] <- lapply(sat[bands], bounded, 255)
  add("Satellite", "multinomial", classes ~ ., sat)
  # Glass fragments: oxides in weight percent (of 100); the refractive index
  # is given as 1e4 (n - 1.518), mapped from n in [1.51, 1.53], which covers
  # window and container glass, to [0, 1].
  glass <- scale_columns(e$fgl, c(Na = 100, Mg = 100, Al = 100, Si = 100, K = 100, Ca = 100, Ba = 100, Fe = 100))
  glass$RI <- pmin(pmax((glass$RI + 80) / 200, 0), 1)
  add("fgl", "multinomial", type ~ ., glass)
  sets
}

# A simulated cell: features uniform on [0, 1], coefficients uniform on
# [-2, 2], n rows to fit and n held out.
simulate <- function(family, n, d, seed) {
  set.seed(seed)
  beta <- stats::runif(d, -2, 2)
  x <- matrix(stats::runif(2 * n * d), 2 * n, d, dimnames = list(NULL, paste0("x", seq_len(d))))
  eta <- drop((x - 0.5) %*% beta)
  y <- switch(family,
    binomial = stats::rbinom(2 * n, 1, stats::plogis(eta)),
    gaussian = 0.5 + eta / (2 * sqrt(d)) + stats::rnorm(2 * n, sd = 0.1),
    poisson = stats::rpois(2 * n, exp(0.5 + eta / 2)))
  data <- data.frame(y = y, x)
  task <- make_task(family, y ~ ., data[seq_len(n), ], data[n + seq_len(n), ])
  # the true coefficients on the model matrix: eta is centred at 0.5
  slopes <- switch(family, binomial = beta, gaussian = beta / (2 * sqrt(d)), poisson = beta / 2)
  task$truth <- c(switch(family, binomial = 0, gaussian = 0.5, poisson = 0.5) - sum(slopes) / 2, slopes)
  task
}
