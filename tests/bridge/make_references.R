# Reference fits for the optimizer-bridge tests: one-way random-effects models fitted by
# lme4 (REML, bobyqa with a tight end radius). Writes references/one_way_data.csv (the data
# sets) and references/one_way_fits.csv (variance components and REML criterion).
# Run from tests/bridge: Rscript make_references.R
suppressPackageStartupMessages(library(lme4))

data_sets <- list(
  balanced = list(
    group = rep(1:4, each = 3),
    y = c(10.1, 11.3, 9.8,  14.2, 13.1, 15.0,  8.7, 9.9, 9.1,  12.4, 11.8, 13.5)),
  unbalanced = list(
    group = c(1, 1, 2, 2, 2, 2, 3, 4, 4, 4, 5, 5, 5, 5, 5),
    y = c(5.2, 6.1, 7.9, 8.4, 7.1, 8.8, 4.3, 6.6, 5.9, 7.3, 9.1, 8.2, 9.7, 8.9, 9.4)),
  zero_component = list(
    group = rep(1:3, each = 4),
    y = c(3.0, 5.0, 4.0, 6.0,  5.5, 3.5, 4.5, 4.0,  4.2, 5.8, 3.8, 4.6))
)

rows <- lapply(names(data_sets), function(name) {
  d <- data_sets[[name]]
  frame <- data.frame(y = d$y, g = factor(d$group))
  m <- lmer(y ~ 1 + (1 | g), data = frame, REML = TRUE,
            control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))
  vc <- as.data.frame(VarCorr(m))
  data.frame(set = name, sigma2_group = vc$vcov[vc$grp == "g"],
             sigma2_residual = vc$vcov[vc$grp == "Residual"], reml_criterion = REMLcrit(m))
})
observations <- do.call(rbind, lapply(names(data_sets), function(name)
  data.frame(set = name, group = data_sets[[name]]$group, y = data_sets[[name]]$y)))
write.csv(observations, "references/one_way_data.csv", row.names = FALSE, quote = FALSE)
fits <- do.call(rbind, rows)
write.csv(format(fits, digits = 15), "references/one_way_fits.csv", row.names = FALSE, quote = FALSE)
