globalThis.QUOLVAT_PORTABLE_CARRIER_RECIPES = { [nativeConfig.carrier]: globalThis.QUOLVAT_PORTABLE_CARRIER_RECIPES[nativeConfig.carrier] };
