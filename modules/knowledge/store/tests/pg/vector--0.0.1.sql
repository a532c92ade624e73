-- The vector type as a domain over its text form: "[", one or more
-- comma-separated finite numbers in the "%g" form, "]".
CREATE DOMAIN vector AS text
  CHECK (VALUE ~ '^\[-?[0-9]+(\.[0-9]+)?(e[-+][0-9]+)?(,-?[0-9]+(\.[0-9]+)?(e[-+][0-9]+)?)*\]$');
