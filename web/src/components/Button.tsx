import type { ComponentProps } from "react";
import { cn } from "../lib/cn";

type Variant = "primary" | "outline" | "link";
type Size = "lg" | "sm" | "link";

const VARIANTS: Record<Variant, string> = {
  primary:
    "border border-primary/80 bg-primary text-primary-foreground shadow-sm hover:bg-primary/90",
  outline: "border border-border bg-outline text-foreground hover:bg-outline-hover",
  link: "text-foreground/70 hover:text-foreground hover:underline underline-offset-4",
};

const SIZES: Record<Size, string> = {
  lg: "min-h-11 px-8",
  sm: "h-9 px-3",
  link: "h-10 px-4",
};

export interface ButtonProps extends ComponentProps<"button"> {
  variant?: Variant;
  size?: Size;
}

export function Button({ variant = "primary", size = "lg", className, type = "button", ...props }: ButtonProps) {
  return (
    <button
      type={type}
      className={cn(
        "inline-flex items-center justify-center gap-2 rounded-md font-medium whitespace-nowrap transition-colors",
        "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-primary focus-visible:ring-offset-2 focus-visible:ring-offset-background",
        "disabled:pointer-events-none disabled:opacity-50 [&_svg]:size-4 [&_svg]:shrink-0",
        VARIANTS[variant],
        SIZES[size],
        className,
      )}
      {...props}
    />
  );
}
