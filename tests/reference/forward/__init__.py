"""A float64 reference of the model library's forward passes, written from the formulas of the
architectures: one module per family (decoders, encoders, state_space), the operations they
share in nn, the mixture of experts in experts, the model file in zekt and model."""
