/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_SERVICE_DOMAIN?: string;
  readonly VITE_SECOND_DOMAIN?: string;
  readonly VITE_TEST_DOMAIN?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
