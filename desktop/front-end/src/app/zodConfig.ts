// Imported before any schema is made: the page's policy forbids eval, and zod would otherwise
// compile schemas with it (and probe for it, which the policy reports).
import { z } from "zod";

z.config({ jitless: true });
